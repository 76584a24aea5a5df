// The texture manager on the test display: directory loads (order, extensions, names taken in
// code, the decode group's refill), substitutes for unreadable files, hot reload in place, and
// the textures made from data.
#include "engine/renderer/texture/texture_manager.h"

#include <filesystem>

#include "engine/graphics/graphics_fixture.h"
#include "engine/paths.h"
#include "engine/renderer/texture/asset_fallback.h"
#include "engine/renderer/texture/texture_fallback.h"
#include "engine/renderer/texture/texture_files.h"
#include "support/assert_capture.h"
#include "support/game_root_fixture.h"
#include "support/log_capture.h"

namespace texture_manager_test {

using namespace texture_files;

// The frame holding the renderer core's own work is submitted before the manager starts, so
// uploads made by a test go out with the next end_frame, which texels_of calls. The tear-down
// waits for the GPU, then releases the manager, then the graphics under it.
struct Texture_Manager_Test : Graphics_Test {
  void SetUp() override {
    Graphics_Test::SetUp();
    if (HasFatalFailure()) return;
    bring_up_renderer_core();
    ASSERT_EQ(end_frame(), Dx_Submit_Result::SUBMITTED);
    init_texture_manager();
  }
  void TearDown() override {
    if (graphics_initialized) graphics_wait_idle();
    deinit_texture_manager();
    Graphics_Test::TearDown();
  }
  // The texels of a registered texture after the frame that copies them.
  std::vector<u8> texels_of(const Texture* texture) {
    // Ends the current frame, so the texture's upload must have been queued before the call. A
    // test may call this again and again, each time closing one more frame.
    EXPECT_EQ(end_frame(), Dx_Submit_Result::SUBMITTED);
    return read_back(texture->_.resource, DX_STATE_PIXEL_SHADER_RESOURCE, 4);
  }

  Temporary_Game_Root root_;
  Captured_Log log_;
};

// Files are taken in sorted path order and the first of a base name wins, so a/rock.png beats
// b/rock.png. "upper/x.PNG" sorts before "x.jpeg", yet the entry is the 8 × 8 JPEG, which shows
// that the upper-case extension is not accepted. The count grows by two, for rock and x.
TEST_F(Texture_Manager_Test, DirectoryLoadTakesTheFirstFileOfANameInSortedOrderAndSkipsOthers) {
  ASSERT_TRUE(write_png(root_.path("data/textures/a/rock.png"), 1, 1, solid_rgba(1, 1, 200, 0, 0)));
  ASSERT_TRUE(write_png(root_.path("data/textures/b/rock.png"), 1, 1, solid_rgba(1, 1, 0, 200, 0)));
  ASSERT_TRUE(write_png(root_.path("data/textures/upper/x.PNG"), 1, 1, solid_rgba(1, 1, 1, 2, 3)));
  ASSERT_TRUE(write_jpg(root_.path("data/textures/x.jpeg"), 8, 8, solid_rgba(8, 8, 9, 9, 9)));
  ASSERT_TRUE(write_png(root_.path("data/textures/minimap.png"), 2, 2, solid_rgba(2, 2, 5, 5, 5)));
  write_bytes(root_.path("data/textures/notes.txt"), "not a picture");
  Texture minimap;
  minimap.name = "minimap";
  minimap.path = "minimap";
  minimap.width = 64;
  minimap.height = 64;
  // Registered before the load, as code-made textures must be to keep their name; the 2 × 2 file
  // on disk is then passed over.
  register_texture(minimap);
  s64 before = texture_count();

  load_default_textures();

  Texture* rock = get(texture_id{"rock"});
  ASSERT_NE(rock, nullptr);
  EXPECT_EQ(rock->path, root_.path("data/textures/a/rock.png"));
  EXPECT_EQ(texels_of(rock), solid_rgba(1, 1, 200, 0, 0));
  Texture* x = get(texture_id{"x"});
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->path, root_.path("data/textures/x.jpeg"));
  EXPECT_EQ(x->width, 8);
  EXPECT_EQ(get(texture_id{"minimap"})->width, 64) << "a name registered in code keeps its texture";
  EXPECT_EQ(get(texture_id{"notes"}), nullptr);
  EXPECT_EQ(texture_count(), before + 2);
  // Skipped duplicates, foreign extensions and names already taken are normal and leave no
  // fallback report.
  EXPECT_EQ(asset_fallback_count(), 0);
}

TEST_F(Texture_Manager_Test, DirectoryLoadKeepsAtMostSixtyFourJobsOutAndRegistersEveryFile) {
  // More files than the decode group may hold at once: the rest go out as results come back.
  constexpr s32 FILES = 70;
  // 70 files exceed the limit of 64 by six, so the load has to hand out more work after the first
  // results arrive. Each file has its own name, so a lost job would show as a missing entry.
  for (s32 i = 0; i < FILES; i++) {
    ASSERT_TRUE(write_png(root_.path(tprint("data/textures/many/t%.png", i)), 1, 1, solid_rgba(1, 1, u8(i), 0, 0)));
  }
  s64 before = texture_count();
  load_textures_from_directory("data/textures/many", false);
  ASSERT_EQ(texture_count(), before + FILES);
  // One flag per registry index, old entries included, because the new indices continue after
  // those present before the load.
  std::vector<bool> seen(size_t(before + FILES), false);
  for (s32 i = 0; i < FILES; i++) {
    Texture* t = get(texture_id{tprint("t%", i)});
    ASSERT_NE(t, nullptr) << i;
    EXPECT_TRUE(t->uploaded);
    EXPECT_FALSE(t->srgb);
    // Asserted before the index is used on the vector below.
    ASSERT_LT(t->index, seen.size());
    EXPECT_FALSE(seen[t->index]) << "indices are distinct";
    seen[t->index] = true;
  }
}

// Both calls report the same kind and name, so the second is swallowed by the once-only log.
TEST_F(Texture_Manager_Test, AMissingDirectoryIsReportedOnce) {
  load_textures_from_directory("data/pictures", true);
  load_textures_from_directory("data/pictures", true);
  EXPECT_EQ(log_.count_containing("Missing texture directory 'data/pictures'; using fallback '__missing_texture_data'."),
            1u);
}

// One entry goes through four stages: substitute, good picture of another size, failed reload,
// good picture of the same size. The registry entry stays in place throughout, so the pointer
// taken from it keeps showing the current state.
TEST_F(Texture_Manager_Test, AnUnreadableFileBecomesItsCategoryColourUntilAGoodReloadReplacesIt) {
  const std::string relative = "data/textures/rock.png";
  write_bytes(root_.path(relative), "\x89PNG garbage");
  load_default_textures();
  // The category comes from the path, not the base name: "rock" alone would be generic, but
  // "data/" in the path makes it the data colour. The file is there, hence exists=true, followed
  // by the decoder's reason.
  EXPECT_EQ(log_.count_containing(tprint("Missing texture '%'; using fallback '__missing_texture_data' (exists=true, stbi=",
                                         root_.path(relative))),
            1u);
  Texture* rock = get(texture_id{"rock"});
  ASSERT_NE(rock, nullptr);
  EXPECT_TRUE(rock->source_unavailable);
  EXPECT_EQ(rock->width, 1);
  EXPECT_EQ(texels_of(rock), solid_rgba(1, 1, 0, 128, 255)) << "the data category's blue";

  std::vector<u8> good = solid_rgba(2, 2, 10, 20, 30);
  // Byte 4 is the red of the second texel in the first row; a copy with rows and columns swapped
  // would move it to the second row.
  good[4] = 99;  // one texel differs, so a transposed copy would show
  ASSERT_TRUE(write_png(root_.path(relative), 2, 2, good));
  // The relative path must resolve to the same file as the full path the directory load stored, or
  // the entry would not be found.
  EXPECT_TRUE(reload_texture(relative));
  rock = get(texture_id{"rock"});
  EXPECT_FALSE(rock->source_unavailable);
  EXPECT_EQ(rock->width, 2);
  EXPECT_EQ(rock->channels, 4);
  EXPECT_EQ(texels_of(rock), good);

  // A bad file now: nothing changes.
  u32 slot = rock->_.heap_index;
  write_bytes(root_.path(relative), "broken again");
  // For an entry that already holds a picture, a failed decode returns false and leaves size, flag
  // and texels alone.
  EXPECT_FALSE(reload_texture(relative));
  EXPECT_EQ(log_.count_containing(tprint("Texture hot reload: failed to decode '%' (", relative)), 1u);
  EXPECT_EQ(log_.count_containing("; keeping last-good texture."), 1u);
  EXPECT_EQ(rock->width, 2);
  EXPECT_FALSE(rock->source_unavailable);
  EXPECT_EQ(texels_of(rock), good);

  // Same size: re-uploaded in place, in the same descriptor slot.
  Dx_Resource* resource = rock->_.resource;
  std::vector<u8> newer = solid_rgba(2, 2, 40, 50, 60);
  ASSERT_TRUE(write_png(root_.path(relative), 2, 2, newer));
  EXPECT_TRUE(reload_texture(relative));
  EXPECT_EQ(rock->_.heap_index, slot);
  // With an unchanged size the resource itself is reused, so anything still holding the resource
  // or its slot sees the new texels.
  EXPECT_EQ(rock->_.resource, resource);
  EXPECT_EQ(texels_of(rock), newer);
}

// Reloading a path with no entry acts as a first load and stores the path as it was given.
TEST_F(Texture_Manager_Test, LoadAndReloadOfANameNotYetRegistered) {
  const std::string relative = "data/textures/ui/button.png";
  ASSERT_TRUE(write_png(root_.path(relative), 3, 1, solid_rgba(3, 1, 7, 8, 9)));
  EXPECT_TRUE(reload_texture(relative)) << "a changed file never loaded is loaded";
  Texture* button = get(texture_id{"button"});
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->path, relative);
  // The lookup goes by base name, so another folder makes no difference, and the missing file
  // causes no report.
  EXPECT_EQ(load_texture("elsewhere/button.png", false), button) << "the base name finds the entry; nothing is read";
  // The argument must already be a resolved path; the entry's stored relative path is resolved for
  // the comparison, but the argument is not, so the relative form finds nothing.
  EXPECT_EQ(find_texture_by_resolved_path(root_.path(relative)), button);
  EXPECT_EQ(find_texture_by_resolved_path(relative), nullptr) << "the path is compared resolved";

  // A file that does not exist still gets an entry: the reload reports success with a substitute.
  EXPECT_TRUE(reload_texture("data/textures/ui/gone.png"));
  Texture* gone = get(texture_id{"gone"});
  ASSERT_NE(gone, nullptr);
  EXPECT_TRUE(gone->source_unavailable);
  EXPECT_EQ(log_.count_containing("Missing texture 'data/textures/ui/gone.png'; using fallback '__missing_texture_ui' "
                                  "(exists=false, stbi="),
            1u);
}

// The part of the path below the game root is what gets classified. If the whole path counted,
// "guide" would match the UI words and the log would name the UI fallback instead of the data one.
TEST_F(Texture_Manager_Test, CategoryComesFromThePathInsideTheGameNotTheInstallFolder) {
  // An install folder whose own name holds a category word ("guide" contains "ui").
  std::string install = root_.path("guide");
  // The new root needs its own data folder, because reports are silent without one.
  std::filesystem::create_directories(install + "/data");
  set_game_filesystem_root_for_testing(install);
  load_texture(install + "/data/textures/rock.png", true);
  EXPECT_EQ(log_.count_containing("using fallback '__missing_texture_data' (exists=false"), 1u);
  EXPECT_EQ(texels_of(get(texture_id{"rock"})), solid_rgba(1, 1, 0, 128, 255));
  // The root is global state, so it is pointed back at the fixture's folder before the test ends.
  set_game_filesystem_root_for_testing(root_.root());
}

// A new entry goes to the end of the registry, so its index is the count minus one. A second
// registration under the same name raises an assert and returns the first entry, leaving it in
// place.
TEST_F(Texture_Manager_Test, RegisteringATakenNameIsAProgrammingError) {
  Texture texture;
  texture.name = "coords";
  Texture* first = register_texture(texture);
  EXPECT_EQ(first->index, u32(texture_count() - 1));
  // From here on asserts are collected, so the message can be compared and the test goes on past
  // it.
  Assert_Capture asserts;
  EXPECT_EQ(register_texture(texture), first);
  ASSERT_EQ(asserts.all().size(), 1u);
  EXPECT_EQ(asserts.all()[0], "Texture 'coords' is already registered.");
}

// Textures made from data stay outside the registry and belong to the caller, who has to destroy
// each one.
TEST_F(Texture_Manager_Test, TexturesMadeFromData) {
  std::vector<u8> texels = solid_rgba(2, 1, 1, 2, 3, 4);
  Texture made = make_texture_from_data(texels.data(), 2, 1, 4, false);
  EXPECT_TRUE(made.uploaded);
  EXPECT_EQ(get(texture_id{made.name}), nullptr) << "not registered";
  EXPECT_EQ(texels_of(&made), texels);
  destroy_texture(&made);

  for (int round = 0; round < 2; round++) {
    // Null data gives the 1 × 1 data fallback whatever size was asked for, here 4 × 4. It is a
    // texture of the caller's own, so destroying it in the first round must leave the second round
    // able to make another. The two rounds still log one line.
    Texture missing = make_texture_from_data(nullptr, 4, 4, 4, true);
    EXPECT_EQ(missing.name, "__missing_texture_data");
    EXPECT_EQ(missing.width, 1);
    EXPECT_EQ(texels_of(&missing), solid_rgba(1, 1, 0, 128, 255));
    destroy_texture(&missing);
  }
  EXPECT_EQ(log_.count_containing("Missing texture data '<null>'; using fallback '__missing_texture_data'."), 1u);

  // Two texels along each of three axes at four channels make 32 bytes.
  std::vector<u8> voxels(2 * 2 * 2 * 4, 7);
  Texture volume = make_texture_3d_from_data(voxels.data(), 2, 2, 2, 4, false);
  EXPECT_TRUE(volume.uploaded);
  EXPECT_EQ(volume.depth, 2);
  destroy_texture(&volume);
  // A depth of zero is reported like missing data, but no substitute volume is made: the result is
  // an empty texture without a resource, so there is nothing to destroy. The data pointer is valid
  // here, yet the log still says '<null>'.
  Texture flat = make_texture_3d_from_data(voxels.data(), 2, 2, 0, 4, false);
  EXPECT_FALSE(flat.uploaded);
  EXPECT_EQ(flat.width, 0);
  EXPECT_EQ(flat._.resource, nullptr);
  EXPECT_EQ(log_.count_containing("Missing texture volume '<null>'; using fallback '__missing_texture_data'."), 1u);
}

// Releasing the manager also clears the asset and shader records, so one entry of each is made
// first to show that they go.
TEST_F(Texture_Manager_Test, ReleaseEmptiesTheRegistryAndTheDiagnostics) {
  get_texture_or_default(texture_id{"nowhere"});
  record_shader_fallback("sprite", "sprite.hlsl", true);
  ASSERT_GT(texture_count(), 0);
  ASSERT_EQ(asset_fallback_count(), 1);
  // The substitute made above may still be in use by the GPU, so it must finish before the
  // textures are destroyed.
  graphics_wait_idle();
  deinit_texture_manager();
  EXPECT_EQ(texture_count(), 0);
  EXPECT_EQ(asset_fallback_count(), 0);
  EXPECT_EQ(shader_fallback_count(), 0);
  // Starting again proves that the release left nothing behind that would block the seven
  // fallbacks from registering, and gives the tear-down a live manager to release.
  init_texture_manager();
  EXPECT_EQ(texture_count(), 7) << "the category fallbacks come back with the manager";
}

}  // namespace texture_manager_test
