/*
 * Lets the user pick one file in a Dear ImGui modal and reports the answer through a callback. A
 * request fills the one static dialog state and lists the folder at once; the UI pass, called each
 * frame, then opens and draws the modal. Choosing and cancelling both end in the same step, which
 * clears the state before it calls back, so each request is answered once. The state has no lock,
 * so requests and drawing belong on one thread.
 */
#include "engine/renderer/texture_sheet/editor/open_file_dialog.h"

#include <imgui.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "engine/renderer/texture_sheet/editor/editor_canvas.h"

Open_File_Dialog_Port open_file_dialog_port = {imgui_show_open_file_dialog};
QUORLS_REGISTER_PORT(Open_File_Dialog_Port, open_file_dialog_port);

namespace {

// Dear ImGui shows only the part before "##" as the title, while the whole string serves as the
// popup's id.
constexpr const char* DIALOG_POPUP = "Open File##open_file_dialog";

// Owned copies, because the dialog stays open long after the request has returned and the caller's
// strings may be gone.
struct Dialog_Filter_Copy {
  std::string name;
  std::string pattern;
};

struct Open_File_Dialog {
  bool open = false;
  bool popup_requested = false;  // the modal opens in the next frame's UI pass
  Dialog_File_Callback callback = nullptr;
  void* userdata = nullptr;
  std::vector<Dialog_Filter_Copy> filters;
  std::string folder;
  // An index into `filters`; it stays 0 when the request brought none.
  s32 filter = 0;
  std::vector<std::string> files;
  // An index into `files`, or -1 when nothing is selected.
  s64 selected = -1;
};
Open_File_Dialog dialog;

// Changes only A to Z, so the bytes of other UTF-8 characters must match exactly.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

void relist() {
  // Without a filter to apply, every file is listed.
  const std::string_view pattern =
      dialog.filter >= 0 && size_t(dialog.filter) < dialog.filters.size() ? dialog.filters[size_t(dialog.filter)].pattern
                                                                           : std::string_view("*");
  dialog.files = list_dialog_files(dialog.folder, pattern);
  // The old index would point at a different file in the new list.
  dialog.selected = -1;
}

// Closes the request and hands the answer over; the callback may open the next dialog.
void finish(const char* const* filelist, int filter) {
  Dialog_File_Callback callback = dialog.callback;
  void* userdata = dialog.userdata;
  // Cleared before the callback runs: clearing afterwards would wipe out a dialog that the
  // callback had just opened. For the same reason `filelist` must not point into the dialog's own
  // strings.
  dialog = Open_File_Dialog{};
  if (callback) callback(userdata, filelist, filter);
}

}  // namespace

// The pattern is a list of extensions separated by ';'. For "tree.JPG" and "png;jpg", "png" fails,
// four characters are dropped, and "jpg" matches regardless of case. A name without a dot matches
// only the bare pattern "*".
bool dialog_filter_matches(std::string_view file_name, std::string_view pattern) {
  if (pattern == "*") return true;
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view extension = file_name.substr(dot + 1);
  while (!pattern.empty()) {
    // Without another ';' the search gives npos, which the minimum turns into the rest of the
    // pattern.
    const size_t end = std::min(pattern.find(';'), pattern.size());
    const std::string_view item = pattern.substr(0, end);
    if (item == "*" || equal_ignoring_case(item, extension)) return true;
    // After the last item, end + 1 lies beyond the pattern; the limit empties it and so ends the
    // loop.
    pattern.remove_prefix(std::min(end + 1, pattern.size()));
  }
  return false;
}

std::vector<std::string> list_dialog_files(std::string_view folder, std::string_view pattern) {
  std::string root(folder);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::vector<std::string> files;
  std::error_code error;
  // A folder that cannot be opened gives an empty list, and an error during the walk keeps what
  // was found before it.
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    std::error_code status_error;
    if (!it->is_regular_file(status_error)) continue;
    if (!dialog_filter_matches(it->path().filename().native(), pattern)) continue;
    files.push_back(it->path().native());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Only records the request and lists the files; the answer comes later through the callback. The
// window and the last flag are ignored.
void imgui_show_open_file_dialog(Dialog_File_Callback callback, void* userdata, SDL_Window*,
                                 const Dialog_File_Filter* filters, int nfilters, const char* default_location,
                                 bool) {
  // One dialog at a time: an earlier one still open is answered as cancelled.
  if (dialog.open) open_file_dialog_cancel();
  dialog.open = true;
  dialog.popup_requested = true;
  dialog.callback = callback;
  dialog.userdata = userdata;
  for (int i = 0; filters && i < nfilters; i++) {
    // A null name becomes empty and a null pattern matches everything, since a std::string cannot
    // be built from null.
    dialog.filters.push_back({filters[i].name ? filters[i].name : "", filters[i].pattern ? filters[i].pattern : "*"});
  }
  dialog.folder = default_location ? default_location : "";
  dialog.filter = 0;
  relist();
}

void open_file_dialog_choose(s64 index) {
  if (!dialog.open || index < 0 || index >= s64(dialog.files.size())) return;
  // Copied because finish() clears the file list before the callback reads the path. The pointers
  // passed are good only during the callback.
  const std::string path = dialog.files[size_t(index)];
  const char* const list[] = {path.c_str(), nullptr};
  finish(list, dialog.filter);
}

void open_file_dialog_cancel() {
  if (!dialog.open) return;
  // A list holding just the terminator means cancelled; SDL's dialog callbacks keep a null list
  // for errors.
  const char* const list[] = {nullptr};
  finish(list, -1);
}

Open_File_Dialog_View open_file_dialog_view() {
  Open_File_Dialog_View view;
  view.open = dialog.open;
  view.folder = dialog.folder;
  for (const Dialog_Filter_Copy& filter : dialog.filters) view.filter_names.push_back(filter.name);
  view.filter = dialog.filter;
  view.files = dialog.files;
  return view;
}

void open_file_dialog_set_filter(s32 filter) {
  if (!dialog.open || filter < 0 || size_t(filter) >= dialog.filters.size()) return;
  dialog.filter = filter;
  // Listing again also drops the selection, even when the same filter is picked once more.
  relist();
}

void ui_open_file_dialog() {
  if (!dialog.open) {
    // Answered without its buttons (a newer request, shutdown): the modal goes too.
    if (ImGui::IsPopupOpen(DIALOG_POPUP) && ImGui::BeginPopupModal(DIALOG_POPUP)) {
      ImGui::CloseCurrentPopup();
      ImGui::EndPopup();
    }
    return;
  }
  // The popup is opened once per request, here rather than in the request itself, because Dear
  // ImGui popups can be opened only inside a frame and must share the id stack of the
  // BeginPopupModal below.
  if (dialog.popup_requested) {
    ImGui::OpenPopup(DIALOG_POPUP);
    dialog.popup_requested = false;
  }
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  // The pivot of 0.5 centres the window on the work area. Position and size are set only when it
  // appears, so the user can move and resize it afterwards.
  ImGui::SetNextWindowPos(ImVec2(viewport->WorkPos.x + viewport->WorkSize.x * 0.5f,
                                 viewport->WorkPos.y + viewport->WorkSize.y * 0.5f),
                          ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(640, 420), ImGuiCond_Appearing);
  if (!ImGui::BeginPopupModal(DIALOG_POPUP)) {
    // Closed some other way (the library closes a modal whose window it lost): cancelled.
    if (!dialog.popup_requested) open_file_dialog_cancel();
    return;
  }
  ImGui::TextDisabled("%s", dialog.folder.c_str());
  if (!dialog.filters.empty()) {
    const Dialog_Filter_Copy& current = dialog.filters[size_t(dialog.filter)];
    const std::string preview = current.name + " (" + current.pattern + ")";
    if (ImGui::BeginCombo("Filter##open_file_dialog", preview.c_str())) {
      for (size_t i = 0; i < dialog.filters.size(); i++) {
        const std::string label = dialog.filters[i].name + " (" + dialog.filters[i].pattern + ")";
        // Changing the filter rebuilds `files` but not `filters`, so this loop and `current` stay
        // valid.
        if (ImGui::Selectable(label.c_str(), s32(i) == dialog.filter)) open_file_dialog_set_filter(s32(i));
      }
      ImGui::EndCombo();
    }
  }
  // The choice is only noted while drawing. Answering inside the list would clear the files being
  // walked and run the callback between Begin and End calls.
  s64 chosen = -1;
  // The negative height below leaves one row of this size for the buttons.
  const f32 buttons_height = ImGui::GetFrameHeightWithSpacing();
  if (ImGui::BeginChild("files##open_file_dialog", ImVec2(0, -buttons_height), true,
                        ImGuiWindowFlags_HorizontalScrollbar)) {
    const std::string_view prefix = dialog.folder;
    for (size_t i = 0; i < dialog.files.size(); i++) {
      std::string_view shown = dialog.files[i];
      // Rows show the path without the folder, which already stands above the list; the stored
      // path stays whole.
      if (shown.substr(0, prefix.size()) == prefix) shown.remove_prefix(prefix.size());
      ImGui::PushID(int(i));
      const std::string label(shown);
      if (ImGui::Selectable(label.c_str(), s64(i) == dialog.selected, ImGuiSelectableFlags_AllowDoubleClick)) {
        dialog.selected = s64(i);
        // The first click of a double click selects and the second one opens.
        if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) chosen = s64(i);
      }
      ImGui::PopID();
    }
  }
  // EndChild must follow BeginChild whatever it returned, unlike the popup and combo calls.
  ImGui::EndChild();
  ImGui::BeginDisabled(dialog.selected < 0);
  if (ImGui::Button("Open##open_file_dialog")) chosen = dialog.selected;
  ImGui::EndDisabled();
  ImGui::SameLine();
  const bool cancel = ImGui::Button("Cancel##open_file_dialog");
  // Has to come before EndPopup, while the modal is still the current popup.
  if (chosen >= 0 || cancel) ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
  // The state may be cleared now that drawing is finished.
  if (chosen >= 0) {
    open_file_dialog_choose(chosen);
  } else if (cancel) {
    open_file_dialog_cancel();
  }
}
