// The texture picker: the dialog's request, its answer carried from another thread, the
// main-thread half's lines and the sheet it changes; and the whole way through the installed
// Dear ImGui dialog to a texture loaded from data/textures.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "editor_fixture.h"
#include "engine/paths.h"
#include "engine/renderer/texture/texture_files.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/editor/open_file_dialog.h"
#include "engine/renderer/texture_sheet/editor/texture_picker.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "engine/renderer/texture_sheet/texture_sheet_registry.h"

namespace texture_picker_test {

using asset_editor_testing::answer;
using asset_editor_testing::dialog_requests;
using texture_sheet_testing::Sheet_Builder;

// Most tests here draw no frames: they open the dialog, answer the recorded request and call
// texture_picker_process_pending_result themselves, which keeps the callback's half and the main
// thread's half apart. Only the last test lets frames do that work.
class Texture_Picker : public asset_editor_testing::Editor_World {
 protected:
  // A texture as a directory load registers it: its path is the file's full path.
  std::string register_loaded_texture(const std::string& relative, const std::string& name) {
    Texture texture;
    texture.name = name;
    // The dialog hands back a path while a sheet stores a texture name, so a match needs both: the
    // path to find the texture and the name to put in the sheet.
    texture.path = root_.path(relative);
    texture.width = 16;
    texture.height = 16;
    texture.channels = 4;
    register_texture(texture);
    return texture.path;
  }
  // The sheet starts with an empty texture name, so a test can tell an untouched sheet by finding
  // it still empty.
  void register_meadow() { Sheet_Builder("meadow", "").registered(); }
  // Keeps the picker's own lines in the order they were logged, so that other log output changes
  // neither the count nor the positions.
  std::vector<std::string> picker_lines() const {
    std::vector<std::string> lines;
    for (const std::string& text : log_.texts()) {
      if (text.find("Texture picker:") != std::string::npos) lines.push_back(text);
    }
    return lines;
  }
  // Counts over everything captured so far; a test that repeats a step has to clear the log in
  // between.
  size_t lines_with(std::string_view needle) const { return log_.count_containing(needle); }
};

TEST_F(Texture_Picker, TheDialogIsAskedForImagesUnderDataTexturesOneFileAtATime) {
  register_meadow();
  EXPECT_FALSE(texture_picker_open());
  open_texture_picker_dialog("meadow");
  EXPECT_TRUE(texture_picker_open());
  ASSERT_EQ(dialog_requests.size(), 1u);
  const asset_editor_testing::Dialog_Request& request = dialog_requests[0];
  EXPECT_EQ(request.filter_names, (std::vector<std::string>{"Image files", "All files"}));
  EXPECT_EQ(request.filter_patterns, (std::vector<std::string>{"png;jpg;jpeg;bmp;tga", "*"}));
  EXPECT_EQ(request.default_location, game_path("data/textures") + "/");
  EXPECT_FALSE(request.allow_many);
  // Until the dialog answers, a frame takes nothing and the picker stays open.
  texture_picker_process_pending_result();
  EXPECT_TRUE(texture_picker_open());
  EXPECT_TRUE(picker_lines().empty());
}

TEST_F(Texture_Picker, AnAnswerFromAnotherThreadSetsTheSheetsTextureOnTheMainThread) {
  register_meadow();
  const std::string path = register_loaded_texture("data/textures/terrain/grass.png", "grass");
  open_texture_picker_dialog("meadow");
  ASSERT_EQ(dialog_requests.size(), 1u);
  std::thread dialog_thread([&] { answer(dialog_requests[0], path.c_str()); });
  // Joining first guarantees that the answer has been delivered before the main thread looks at
  // the sheet or asks for the result.
  dialog_thread.join();
  EXPECT_EQ(get(texture_sheet_id{"meadow"})->texture.view(), "") << "the callback leaves the registry alone";
  texture_picker_process_pending_result();
  EXPECT_FALSE(texture_picker_open());
  EXPECT_EQ(get(texture_sheet_id{"meadow"})->texture.view(), "grass");
  const std::vector<std::string> lines = picker_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("Texture picker: dialog closed for sheet 'meadow', chosen path '" + path + "' (" +
                          std::to_string(path.size()) + " chars)."),
            std::string::npos);
  EXPECT_NE(lines[1].find("Texture picker: matched texture 'grass' (resolved path '" + path + "')."),
            std::string::npos);
  EXPECT_NE(lines[2].find("Texture picker: set sheet 'meadow'.texture = 'grass'."), std::string::npos);
  texture_picker_process_pending_result();
  EXPECT_EQ(picker_lines().size(), 3u) << "a result is taken once";
}

// Cancelled (an empty list) or failed (no list): the same two lines, and nothing changes.
TEST_F(Texture_Picker, NoFileChosenChangesNothing) {
  register_meadow();
  for (bool failed : {false, true}) {
    open_texture_picker_dialog("meadow");
    // Taken anew in each pass, since opening the next dialog appends to the vector and may move
    // its elements.
    asset_editor_testing::Dialog_Request& request = dialog_requests.back();
    // The failed case calls the callback without going through answer(), so the flag is set by
    // hand. Otherwise TearDown would answer the same request again, with userdata that has already
    // been used.
    request.answered = true;
    if (failed) {
      request.callback(request.userdata, nullptr, -1);
    } else {
      answer(request, nullptr);
    }
    // Cleared after the answer and before the result is taken, so the counts below cover this pass
    // alone and are 1 both times.
    log_.clear();
    texture_picker_process_pending_result();
    EXPECT_EQ(lines_with("Texture picker: dialog closed for sheet 'meadow', chosen path '' (0 chars)."), 1u) << failed;
    EXPECT_EQ(lines_with("Texture picker: no file selected (canceled or dialog error)."), 1u) << failed;
    EXPECT_EQ(picker_lines().size(), 2u) << failed;
    EXPECT_FALSE(texture_picker_open());
    EXPECT_EQ(get(texture_sheet_id{"meadow"})->texture.view(), "");
  }
}

TEST_F(Texture_Picker, AFileThatIsNoLoadedTextureIsAWarning) {
  register_meadow();
  register_loaded_texture("data/textures/grass.png", "grass");
  // Has the same file name as the loaded texture but lies in another folder, so a match on the
  // name alone would wrongly set "grass".
  const std::string elsewhere = root_.path("downloads/grass.png");
  open_texture_picker_dialog("meadow");
  answer(dialog_requests[0], elsewhere.c_str());
  texture_picker_process_pending_result();
  EXPECT_EQ(lines_with("Texture picker: '" + elsewhere + "' did not match a loaded texture under data/textures."), 1u);
  EXPECT_EQ(picker_lines().size(), 2u);
  EXPECT_EQ(get(texture_sheet_id{"meadow"})->texture.view(), "");
}

// The sheet is given another name while its dialog is open: the answer names the old sheet.
TEST_F(Texture_Picker, ASheetRenamedMeanwhileIsNotFoundAndNothingChanges) {
  register_meadow();
  const std::string path = register_loaded_texture("data/textures/grass.png", "grass");
  open_texture_picker_dialog("meadow");
  // Renames by storing a copy under the new name. The copy is made before "meadow" is removed, and
  // the name it owns is freed before being replaced, or it would leak.
  edit_texture_sheet([] {
    TextureSheet renamed = copy_texture_sheet_owned(*find_texture_sheet_locked("meadow"));
    free_owned_asset_name(&renamed.name);
    renamed.name = owned_asset_name("pasture");
    remove_texture_sheet_locked("meadow");
    store_texture_sheet_locked(renamed);
  });
  answer(dialog_requests[0], path.c_str());
  texture_picker_process_pending_result();
  // The texture is matched before the sheet is looked up, so this line appears even though the
  // sheet is gone.
  EXPECT_EQ(lines_with("Texture picker: matched texture 'grass'"), 1u);
  EXPECT_EQ(lines_with("Texture picker: sheet 'meadow' not found -- texture NOT set."), 1u);
  EXPECT_EQ(lines_with("Texture picker: set sheet"), 0u);
  EXPECT_EQ(get(texture_sheet_id{"meadow"}), nullptr);
  // The request remembers the sheet by name, so the answer does not follow the sheet to "pasture".
  EXPECT_EQ(get(texture_sheet_id{"pasture"})->texture.view(), "");
}

// Two answers before a frame takes one: the later wins and the earlier is freed (the sanitizer
// build sees a leak otherwise).
TEST_F(Texture_Picker, AnAnswerNotYetTakenIsReplacedByTheNext) {
  Sheet_Builder("first", "").registered();
  Sheet_Builder("second", "").registered();
  const std::string path = register_loaded_texture("data/textures/grass.png", "grass");
  open_texture_picker_dialog("first");
  open_texture_picker_dialog("second");
  // Each thread is joined before the next one starts, which fixes the order of the answers: the
  // one for "first" is already waiting when the one for "second" arrives.
  std::thread first([&] { answer(dialog_requests[0], path.c_str()); });
  first.join();
  std::thread second([&] { answer(dialog_requests[1], path.c_str()); });
  second.join();
  texture_picker_process_pending_result();
  EXPECT_EQ(get(texture_sheet_id{"second"})->texture.view(), "grass");
  EXPECT_EQ(get(texture_sheet_id{"first"})->texture.view(), "");
  // A single line shows that the replaced answer was dropped whole and never reached the
  // main-thread half.
  EXPECT_EQ(lines_with("Texture picker: dialog closed"), 1u);
}

// The installed dialog: it lists what the filter takes under data/textures, and the file chosen
// there is the path of the texture the directory load registered from it.
TEST_F(Texture_Picker, TheInstalledDialogHandsOverThePathOfALoadedTexture) {
  using namespace texture_files;
  ASSERT_TRUE(write_png(root_.path("data/textures/terrain/grass.png"), 2, 2, solid_rgba(2, 2, 0, 200, 0)));
  ASSERT_TRUE(write_png(root_.path("data/textures/ui/button.png"), 2, 2, solid_rgba(2, 2, 9, 9, 9)));
  write_bytes(root_.path("data/textures/readme.txt"), "notes");
  // The files have to exist before this load, which registers the textures from the folder. The
  // texture is then found as "grass", without its subfolder or extension.
  load_default_textures();
  ASSERT_NE(get(texture_id{"grass"}), nullptr);
  register_meadow();
  // Puts back the port that the fixture swapped for its recorder. This must come before the dialog
  // is opened, or the request would just be recorded and no modal would appear.
  open_file_dialog_port = saved_port_;
  texture_sheet_editor.selected_sheet = "meadow";

  open_texture_picker_dialog("meadow");
  frames(2);
  EXPECT_TRUE(any_popup_open()) << "the modal is shown";
  Open_File_Dialog_View view = open_file_dialog_view();
  ASSERT_TRUE(view.open);
  EXPECT_EQ(view.filter_names, (std::vector<std::string>{"Image files", "All files"}));
  // readme.txt is left out because the image filter is the one in force when the dialog opens.
  EXPECT_EQ(view.files, (std::vector<std::string>{root_.path("data/textures/terrain/grass.png"),
                                                  root_.path("data/textures/ui/button.png")}));
  open_file_dialog_set_filter(1);
  EXPECT_EQ(open_file_dialog_view().files.size(), 3u) << "all files";
  open_file_dialog_set_filter(0);
  open_file_dialog_choose(0);
  // No call to texture_picker_process_pending_result is needed here: drawing the editor takes the
  // waiting answer, and the same frame closes the modal.
  frame();
  EXPECT_FALSE(any_popup_open());
  EXPECT_FALSE(open_file_dialog_view().open);
  EXPECT_FALSE(texture_picker_open());
  EXPECT_EQ(get(texture_sheet_id{"meadow"})->texture.view(), "grass");
}

}  // namespace texture_picker_test
