// The Dear ImGui open-file dialog behind the dialog port: which files a filter takes, the listing
// under the default folder, and the callback, called once per request with the platform dialog's
// lists (one path, empty when cancelled).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "editor_fixture.h"
#include "engine/renderer/texture/texture_files.h"
#include "engine/renderer/texture_sheet/editor/open_file_dialog.h"

namespace open_file_dialog_test {

// A pattern is a list of extensions split at semicolons and compared without regard to case, so
// "photo.JPEG" passes on jpeg. The part after the last dot decides: "archive.png.zip" is not a
// png, and a file called just "png" has no extension to compare.
TEST(Open_File_Dialog_Filters, PatternsAreExtensionListsOrAnyFile) {
  struct Case {
    const char* file;
    const char* pattern;
    bool matches;
  };
  const Case cases[] = {
      {"grass.png", "png;jpg;jpeg;bmp;tga", true}, {"photo.JPEG", "png;jpg;jpeg;bmp;tga", true},
      {"old.tga", "png;jpg;jpeg;bmp;tga", true},   {"notes.txt", "png;jpg;jpeg;bmp;tga", false},
      {"png", "png;jpg", false},                   {"archive.png.zip", "png", false},
      {"trailing.", "png", false},                 {"readme", "*", true},
      {"notes.txt", "*", true},                    {"x.bmp", "bmp", true},
  };
  for (const Case& c : cases) EXPECT_EQ(dialog_filter_matches(c.file, c.pattern), c.matches) << c.file << " " << c.pattern;
}

struct Answer {
  bool called = false;
  bool list_present = false;
  std::vector<std::string> paths;
  // Starts at -2, neither a filter index nor the -1 of a cancelled request, so an unanswered
  // request can't look like a cancelled one.
  int filter = -2;
};

// Copies the paths during the call and notes separately whether the list pointer was null, because
// a cancelled request must still bring a list, only an empty one.
void record_answer(void* userdata, const char* const* filelist, int filter) {
  auto* answer = static_cast<Answer*>(userdata);
  EXPECT_FALSE(answer->called) << "one answer per request";
  answer->called = true;
  answer->list_present = filelist != nullptr;
  for (; filelist && *filelist; filelist++) answer->paths.emplace_back(*filelist);
  answer->filter = filter;
}

class Open_File_Dialog : public asset_editor_testing::Editor_World {
 protected:
  void SetUp() override {
    Editor_World::SetUp();
    using namespace texture_files;
    // The files are picked so that path order differs from file name order, one extension is in
    // capitals, and other.png lies just outside the listed folder.
    write_bytes(root_.path("data/textures/b.png"), "b");
    write_bytes(root_.path("data/textures/a/z.TGA"), "z");
    write_bytes(root_.path("data/textures/a/notes.txt"), "n");
    write_bytes(root_.path("data/other.png"), "outside");
    folder_ = root_.path("data/textures/");
  }
  // Calls the Dear ImGui dialog directly, since the fixture has pointed the port at its recorder.
  // The Answer is a local of the test and TearDown cancels whatever is still open, so a test must
  // see its request answered before it returns.
  void show(Answer* answer) {
    const Dialog_File_Filter filters[] = {{"Image files", "png;jpg;jpeg;bmp;tga"}, {"All files", "*"}};
    imgui_show_open_file_dialog(record_answer, answer, nullptr, filters, 2, folder_.c_str(), false);
  }
  std::string folder_;
};

TEST_F(Open_File_Dialog, ListsTheFilterMatchesUnderTheFolderInPathOrder) {
  // Whole paths are compared: a/z.TGA comes before b.png although z sorts after b.
  EXPECT_EQ(list_dialog_files(folder_, "png;tga"),
            (std::vector<std::string>{root_.path("data/textures/a/z.TGA"), root_.path("data/textures/b.png")}));
  EXPECT_EQ(list_dialog_files(folder_, "*").size(), 3u);
  EXPECT_TRUE(list_dialog_files(root_.path("data/missing"), "*").empty());
}

TEST_F(Open_File_Dialog, ChoosingAFileAnswersWithItsPathAndTheFilter) {
  Answer answer;
  show(&answer);
  frames(2);
  EXPECT_TRUE(any_popup_open());
  open_file_dialog_set_filter(1);
  const Open_File_Dialog_View view = open_file_dialog_view();
  ASSERT_EQ(view.files.size(), 3u);
  // The index counts in the listing of the current filter. With all files shown that is
  // a/notes.txt, a/z.TGA, b.png, so 1 is a/z.TGA.
  open_file_dialog_choose(1);
  EXPECT_TRUE(answer.called);
  EXPECT_EQ(answer.paths, (std::vector<std::string>{view.files[1]}));
  EXPECT_EQ(answer.filter, 1);
  frame();
  EXPECT_FALSE(any_popup_open());
  open_file_dialog_cancel();  // nothing open: no second answer
}

TEST_F(Open_File_Dialog, CancelAndANewerRequestAnswerWithAnEmptyList) {
  Answer first;
  Answer second;
  show(&first);
  frame();
  show(&second);  // the first is answered as cancelled
  EXPECT_TRUE(first.called);
  EXPECT_TRUE(first.list_present);
  EXPECT_TRUE(first.paths.empty());
  EXPECT_EQ(first.filter, -1);
  EXPECT_FALSE(second.called);
  frame();
  EXPECT_TRUE(any_popup_open());
  // The callback runs inside the cancel call; the popup itself goes away in the next frame.
  open_file_dialog_cancel();
  EXPECT_TRUE(second.called);
  EXPECT_TRUE(second.paths.empty());
  frame();
  EXPECT_FALSE(any_popup_open());
}

}  // namespace open_file_dialog_test
