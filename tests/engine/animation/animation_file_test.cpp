// .animation and .animset files: what a load registers and refuses (and keeps), the lines it
// logs and how often, the folders, what a save writes or refuses, the ids that may not become file
// names, and the asset catalog's steps and reloads filled by the animations.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "engine/animation/animation.h"
#include "engine/renderer/sprite/sprite_fixture.h"

namespace animation_file_test {
namespace {

using sprite_testing::cell_of;
using sprite_testing::Sheet_Builder;
using sprite_testing::Sprite_World;
using sprite_testing::text_of;

// Adds a sheet with two cells of 16 × 16 px and one of 16 × 32, so that a test can write files
// whose frames match as well as files whose frames don't. The paths it builds lie in the two
// folders that the loads read and the saves write.
class Animation_Files : public Sprite_World {
 protected:
  void SetUp() override {
    Sprite_World::SetUp();
    add_texture("hero_texture", 64, 64);
    Sheet_Builder("hero", "hero_texture")
        .cell(cell_of("a", {0, 0}, {0.25f, 0.25f}))
        .cell(cell_of("b", {0.25f, 0}, {0.5f, 0.25f}))
        .cell(cell_of("tall", {0.5f, 0}, {0.75f, 0.5f}))
        .registered();
  }

  std::string animation_path(const std::string& file) const { return root_.path("data/animations/" + file); }
  std::string set_path(const std::string& file) const { return root_.path("data/animation_sets/" + file); }
  static void write_file(const std::string& path, const std::string& text) {
    // An output stream doesn't create folders, so a missing one would make the write below fail
    // without a word.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Binary mode keeps the line ends as written. The stream is a temporary, so the file is
    // flushed and closed at the end of this statement, before a load reads it. An existing file is
    // replaced, which the reload tests use to change a file in place.
    std::ofstream(path, std::ios::binary) << text;
  }
  // Every file under the game root, relative to it.
  std::set<std::string> files_under_root() const {
    // A sorted set, because the directory walk gives no fixed order. Folders are skipped, so an
    // empty folder doesn't count as something written.
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.root())) {
      if (entry.is_regular_file()) files.insert(std::filesystem::relative(entry.path(), root_.root()).string());
    }
    return files;
  }
};

TEST_F(Animation_Files, ALoadedAnimationTakesTheDefaultsAndAClampedAnchor) {
  // Nothing here may fail the load: a frame used twice, a rate of 0, an anchor outside 0 to 1, or
  // an unknown member whose nested array and object have to be skipped whole.
  write_file(animation_path("walk.animation"), R"({
  "name": "walk", "texture_sheet": "hero", "sprites": ["a", "b", "a"],
  "frames_per_second": 0, "anchor": {"x": -1, "y": 2}, "unknown": [1, {"x": 2}]
})");
  write_file(animation_path("bare.animation"), R"({"name": "bare"})");
  load_animations();
  const Animation* walk = get(animation_id{"walk"});
  ASSERT_NE(walk, nullptr);
  EXPECT_EQ(text_of(walk->texture_sheet), "hero");
  ASSERT_EQ(walk->sprites.count, 3);
  EXPECT_EQ(text_of(walk->sprites[1]), "b");
  EXPECT_EQ(walk->frames_per_second, 0) << "the rate is stored as read";
  // Each axis is clamped by itself to the range 0 to 1, so -1 becomes 0 and 2 becomes 1.
  EXPECT_FLOAT_EQ(walk->anchor.x, 0);
  EXPECT_FLOAT_EQ(walk->anchor.y, 1);
  const Animation* bare = get(animation_id{"bare"});
  ASSERT_NE(bare, nullptr) << "an animation without frames registers whatever its sheet";
  // Members the file leaves out take defaults: 10 frames a second and an anchor at the bottom
  // middle.
  EXPECT_EQ(bare->frames_per_second, 10);
  EXPECT_FLOAT_EQ(bare->anchor.x, 0.5f);
  EXPECT_FLOAT_EQ(bare->anchor.y, 1.0f);
  EXPECT_NE(get(animation_id{MISSING_ANIMATION}), nullptr) << "the fallback is registered first";
}

TEST_F(Animation_Files, ARefusedFileKeepsTheEarlierRecordAndSaysWhy) {
  write_file(animation_path("walk.animation"), R"({"name": "walk", "texture_sheet": "hero", "sprites": ["a"]})");
  // A good file goes in first, as there must be a registered record for the refused ones to leave
  // alone.
  ASSERT_TRUE(reload_animation(animation_path("walk.animation")));
  const Animation* earlier = get(animation_id{"walk"});
  struct Case {
    const char* name;
    const char* text;
    const char* line;
    bool every_attempt;  // logged again when the same file fails again
  };
  // Two kinds of line are told apart. Those from the frame checks come with each attempt, while
  // those about the file as a whole come once, until the fallback reports are reset. The percent
  // sign marks where the file's path goes.
  const Case cases[] = {
      {"a frame of another size", R"({"name": "walk", "texture_sheet": "hero", "sprites": ["a", "tall"]})",
       "Animation 'walk' frame 'tall' is 16x32 px; expected 16x16 px to match frame 'a'.", true},
      {"an unregistered sheet", R"({"name": "walk", "texture_sheet": "villains", "sprites": ["a"]})",
       "Animation 'walk' cannot resolve a positive pixel size for frame 'a' in texture sheet 'villains'.", true},
      {"not JSON", "walk: a, b\n", "Missing animation file '%'; using fallback '__missing_animation' (parse failed).",
       false},
      {"a name that leaves the folder", R"({"name": "../walk", "texture_sheet": "hero", "sprites": ["a"]})",
       "Missing animation file '%'; using fallback '__missing_animation' (invalid name).", false},
  };
  for (const Case& c : cases) {
    write_file(animation_path("walk.animation"), c.text);
    std::string line = c.line;
    // The path depends on the test's root folder, so it is put in at run time. Lines without the
    // mark are used as they are.
    if (size_t at = line.find('%'); at != std::string::npos) line.replace(at, 1, animation_path("walk.animation"));
    // Forgets which misses were already reported. The cases share one path, so without this an
    // earlier case could keep a later one's line from being logged.
    asset_fallback_reset();
    log_.clear();
    EXPECT_FALSE(reload_animation(animation_path("walk.animation"))) << c.name;
    // The second attempt is what separates the two kinds of line: the count below is 2 for a
    // repeated line and 1 for one reported once.
    EXPECT_FALSE(reload_animation(animation_path("walk.animation"))) << c.name;
    EXPECT_EQ(lines_containing(line), c.every_attempt ? 2u : 1u) << c.name;
    // The same pointer as before: a refused file neither replaces nor removes the record. The
    // frame count below shows that its contents weren't touched either.
    EXPECT_EQ(get(animation_id{"walk"}), earlier) << c.name;
    EXPECT_EQ(get(animation_id{"walk"})->sprites.count, 1) << c.name;
  }
  // The bad name must not have been registered as an id of its own.
  EXPECT_EQ(get(animation_id{"../walk"}), nullptr);
}

TEST_F(Animation_Files, ASetFileWithAnEmptyNameKeyOrAnimationIsRejectedWhole) {
  // Neither animation named here is registered, and the set loads all the same: its entries are
  // names, resolved when a key is looked up. The unknown "speed" member is skipped.
  write_file(set_path("hero.animset"), R"({"name": "hero", "entries": [
    {"key": "idle", "animation": "hero_idle"}, {"key": "default", "animation": "hero_walk", "speed": 2}]})");
  ASSERT_TRUE(reload_animation_set(set_path("hero.animset")));
  const AnimationSet* hero = get(animation_set_id{"hero"});
  ASSERT_NE(hero, nullptr);
  ASSERT_EQ(hero->entries.count, 2);
  EXPECT_EQ(text_of(hero->entries[1].animation), "hero_walk");

  struct Case {
    const char* text;
    const char* reason;
  };
  // A missing key counts as an empty one. A missing name and entries that aren't an array share
  // the reason of a failed parse, while a name with a slash parses well and is then refused for
  // its own reason.
  const Case cases[] = {
      {R"({"name": "hero", "entries": [{"key": "idle", "animation": ""}]})", "entry has an empty key or animation"},
      {R"({"name": "hero", "entries": [{"animation": "hero_idle"}]})", "entry has an empty key or animation"},
      {R"({"entries": []})", "parse failed or missing name"},
      {R"({"name": "hero", "entries": {}})", "parse failed or missing name"},
      {R"({"name": "sets/hero", "entries": []})", "invalid name"},
  };
  for (const Case& c : cases) {
    write_file(set_path("hero.animset"), c.text);
    asset_fallback_reset();
    log_.clear();
    EXPECT_FALSE(reload_animation_set(set_path("hero.animset"))) << c.text;
    EXPECT_EQ(lines_containing("Missing animation set file '" + set_path("hero.animset") +
                               "'; using fallback '__missing_animation_set' (" + c.reason + ")."),
              1u)
        << c.text;
    // The earlier set stays at the same address with both its entries, so none of the refused
    // files was applied in part.
    EXPECT_EQ(get(animation_set_id{"hero"}), hero) << c.text;
    EXPECT_EQ(hero->entries.count, 2) << c.text;
  }
}

TEST_F(Animation_Files, TheLoadsReadEveryFileDirectlyInTheirFolders) {
  // Any extension is tried, in name order (the later "name" wins); subfolders are not entered.
  write_file(animation_path("a_walk.animation"), R"({"name": "walk", "texture_sheet": "hero", "sprites": ["a"]})");
  write_file(animation_path("b_walk.txt"), R"({"name": "walk", "texture_sheet": "hero", "sprites": ["b", "a"]})");
  write_file(animation_path("old/run.animation"), R"({"name": "run"})");
  write_file(set_path("hero"), R"({"name": "hero", "entries": [{"key": "default", "animation": "walk"}]})");
  load_animations();
  load_animation_sets();
  ASSERT_NE(get(animation_id{"walk"}), nullptr);
  // The count tells which file won: a_walk.animation has one frame, while b_walk.txt, read after
  // it, has two.
  EXPECT_EQ(get(animation_id{"walk"})->sprites.count, 2);
  // This file is well formed, so its absence comes from lying in a subfolder and not from its
  // contents.
  EXPECT_EQ(get(animation_id{"run"}), nullptr);
  EXPECT_NE(get(animation_set_id{"hero"}), nullptr);
  EXPECT_NE(get(animation_set_id{MISSING_ANIMATION_SET}), nullptr);
}

TEST_F(Animation_Files, AMissingAnimationFolderIsReportedAndAMissingSetFolderMade) {
  log_.clear();
  load_animations();
  // The second load meets the same missing folder and must add no second line.
  load_animations();
  EXPECT_EQ(lines_containing("Missing animation directory 'data/animations'; using fallback '__missing_animation'."),
            1u);
  // Even without a folder the load leaves the fallback registered, so lookups still have something
  // to return.
  EXPECT_NE(get(animation_id{MISSING_ANIMATION}), nullptr);
  log_.clear();
  // The set folder is treated differently: it is created, and nothing is logged about it, as the
  // empty log below checks.
  load_animation_sets();
  EXPECT_TRUE(std::filesystem::is_directory(root_.path("data/animation_sets")));
  EXPECT_TRUE(log_.texts().empty());
  EXPECT_NE(get(animation_set_id{MISSING_ANIMATION_SET}), nullptr);
}

TEST_F(Animation_Files, ASaveWritesTheRecordAsTabIndentedJsonAndReadsBack) {
  // Made here because saving an animation doesn't create its folder, whereas saving a set does.
  std::filesystem::create_directories(root_.path("data/animations"));
  // The record is never registered: a save works from the record it is given, not from the
  // registry.
  Animation_Builder walk("walk", "hero", {"a", "b"}, 8, {1.5f, -0.25f});
  ASSERT_TRUE(save_animation(&walk.animation));
  EXPECT_FLOAT_EQ(walk.animation.anchor.x, 1.0f) << "clamped in the record itself";
  EXPECT_FLOAT_EQ(walk.animation.anchor.y, 0.0f);
  // The whole text is compared, so a change of member order, indentation or final line break shows
  // here. Whole numbers are written without decimals, the clamped anchor as 1 and 0.
  EXPECT_EQ(read_file(animation_path("walk.animation")),
            "{\n\t\"name\": \"walk\",\n\t\"frames_per_second\": 8,\n\t\"texture_sheet\": \"hero\",\n"
            "\t\"sprites\": [\n\t\t\"a\",\n\t\t\"b\"\n\t],\n\t\"anchor\": {\n\t\t\"x\": 1,\n\t\t\"y\": 0\n\t}\n}\n");

  AnimationSet* hero = register_set("hero", {{"idle", "walk"}, {"default", "walk"}});
  ASSERT_TRUE(save_animation_set(hero)) << "the set folder is made when missing";
  // Empties the registries, so that what is found afterwards can only have come from the files.
  deinit_animations();
  ASSERT_TRUE(reload_animation(animation_path("walk.animation")));
  ASSERT_TRUE(reload_animation_set(set_path("hero.animset")));
  EXPECT_EQ(get(animation_id{"walk"})->frames_per_second, 8);
  // The entries come back in the order they were saved.
  EXPECT_EQ(text_of(get(animation_set_id{"hero"})->entries[1].key), "default");
}

TEST_F(Animation_Files, ASaveThatWouldNotLoadWritesNothing) {
  // The second frame is 16 × 32 px against the first one's 16 × 16, so a load would refuse this
  // record, and the save has to refuse it too.
  Animation_Builder walk("walk", "hero", {"a", "tall"});
  EXPECT_FALSE(save_animation(nullptr));
  EXPECT_FALSE(save_animation_set(nullptr));
  EXPECT_FALSE(save_animation(&walk.animation)) << "the folder is there, but a frame is refused";
  Animation_Builder run("run", "hero", {"a"});
  std::filesystem::remove_all(root_.path("data/animations"));
  EXPECT_FALSE(save_animation(&run.animation)) << "the animation folder is not made by a save";
  // A refused save must not leave even an empty file behind.
  EXPECT_EQ(files_under_root(), std::set<std::string>{});
}

TEST_F(Animation_Files, IdsThatCannotBeFileNamesAreRefusedEverywhere) {
  // Both folders exist beforehand, so a refused save below is due to the name and not to a missing
  // folder.
  std::filesystem::create_directories(root_.path("data/animations"));
  std::filesystem::create_directories(root_.path("data/animation_sets"));
  // Steps out of the folder, separators of either kind, an absolute path, a leading dot, a space
  // and a letter outside ASCII. Each is refused whole; none is cleaned up into a usable name.
  const char* refused[] = {"../outside", "..", "sub/walk", ".hidden", "walk cycle", "walk\\run", "wälk", "/tmp/x"};
  for (const char* name : refused) {
    Animation_Builder animation(name, "hero", {"a"});
    EXPECT_FALSE(save_animation(&animation.animation)) << name;
    // The registry itself takes any id. The name is checked when it would become a file name or is
    // read from a file.
    AnimationSet* set = register_set(name, {{"default", "walk"}});
    EXPECT_FALSE(save_animation_set(set)) << name;
    EXPECT_FALSE(animation_id_valid(name)) << name;

    std::string quoted = "\"";
    // The backslash has to be doubled for JSON, or the \r in walk\run would be read as a carriage
    // return and another name would be tested. No name in the list holds a quote, so nothing else
    // needs escaping.
    for (const char* c = name; *c; c++) quoted += *c == '\\' ? std::string("\\\\") : std::string(1, *c);
    quoted += "\"";
    // The file's own name is harmless; only the name inside it is bad, so the refusal must come
    // from reading the contents.
    write_file(animation_path("probe.animation"), "{\"name\": " + quoted + "}");
    write_file(set_path("probe.animset"), "{\"name\": " + quoted + ", \"entries\": []}");
    EXPECT_FALSE(reload_animation(animation_path("probe.animation"))) << name;
    EXPECT_FALSE(reload_animation_set(set_path("probe.animset"))) << name;
    // Only the animation is looked up, because the test itself registered a set under this id
    // above.
    EXPECT_EQ(get(animation_id{name}), nullptr) << name;
  }
  // One line for the animation and one for the set per name: 2 × 8 = 16.
  EXPECT_EQ(lines_containing("was not saved: its name cannot be a file name."), 2 * std::size(refused));
  // Only the two probe files the test wrote may exist. Had "../outside" been let through, it would
  // show up here as data/outside.animation.
  EXPECT_EQ(files_under_root(),
            (std::set<std::string>{"data/animations/probe.animation", "data/animation_sets/probe.animset"}));
  EXPECT_FALSE(std::filesystem::exists(root_.path("outside.animation")));

  // Digits, underscores, hyphens, capitals and inner dots are fine. Two dots in a row do no harm
  // inside a name, since "a..b" is still a single path component.
  for (const char* name : {"walk", "walk_1.v2-B", "a..b"}) {
    Animation_Builder animation(name, "hero", {"a"});
    EXPECT_TRUE(save_animation(&animation.animation)) << name;
  }
}

TEST_F(Animation_Files, TheCatalogLoadsAndReloadsAnimationsAfterTheSheets) {
  write_sheet_file("villains.sheet", R"({"name": "villains", "texture": "hero_texture",
    "cells": [{"name": "x", "st1": {"x": 0.25, "y": 0.25}}]})");
  write_file(animation_path("sneak.animation"), R"({"name": "sneak", "texture_sheet": "villains", "sprites": ["x"]})");
  write_file(set_path("villain.animset"), R"({"name": "villain", "entries": [{"key": "default", "animation": "sneak"}]})");
  asset_catalog_load();
  ASSERT_NE(get(animation_id{"sneak"}), nullptr) << "the sheet it names was loaded before it";
  ASSERT_NE(get(animation_set_id{"villain"}), nullptr);

  // The new version names no frames, so there is nothing to check against the sheet, and the rate
  // of 3 shows that the record was replaced.
  write_file(animation_path("sneak.animation"), R"({"name": "sneak", "texture_sheet": "villains", "frames_per_second": 3})");
  Asset_Catalog_Reload reload = asset_catalog_reload(animation_path("sneak.animation"));
  EXPECT_TRUE(reload.handled && reload.reloaded);
  EXPECT_EQ(reload.kind, "animation");
  EXPECT_EQ(get(animation_id{"sneak"})->frames_per_second, 3);
  write_file(set_path("villain.animset"), R"({"name": "villain", "entries": [{"key": "", "animation": "sneak"}]})");
  reload = asset_catalog_reload(set_path("villain.animset"));
  // Handled says that the path belongs to a kind of asset the catalog knows, reloaded that its
  // contents were accepted. A broken file in the right folder is handled and not reloaded, and the
  // kind is still filled in.
  EXPECT_TRUE(reload.handled);
  EXPECT_FALSE(reload.reloaded);
  EXPECT_EQ(reload.kind, "animation set");
}

}  // namespace
}  // namespace animation_file_test
