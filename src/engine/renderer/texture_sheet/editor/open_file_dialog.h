#pragma once
// The open-file dialog behind a port with the arguments, filters and callback of the platform
// layer's asynchronous dialog: the callback runs once when the dialog closes, on whatever thread
// the implementation uses, with the chosen paths (null-terminated), an empty list when cancelled
// or null on an error. SDL2 has no such dialog, so the installed implementation is a Dear ImGui
// modal listing the files under the default folder that match the filters; it calls the
// callback on the main thread when it is closed.
// State: the port (installed at start-up, main thread) and the modal's state, main thread only.
#include <string>
#include <string_view>
#include <vector>

#include "engine/base.h"
#include "engine/ports/port_tables.h"

struct SDL_Window;

struct Dialog_File_Filter {
  const char* name;
  const char* pattern;  // extensions separated by ';', or "*" for any file
};
using Dialog_File_Callback = void (*)(void* userdata, const char* const* filelist, int filter);

struct Open_File_Dialog_Port {
  // Returns at once; the filters and folder are copied.
  void (*show_open_file_dialog)(Dialog_File_Callback callback, void* userdata, SDL_Window* window,
                                const Dialog_File_Filter* filters, int nfilters, const char* default_location,
                                bool allow_many) = nullptr;
};
QUORLS_PORT_SLOTS(Open_File_Dialog_Port, show_open_file_dialog);
// Defaults to the Dear ImGui modal below.
extern Open_File_Dialog_Port open_file_dialog_port;

// The modal. A new request while one is open cancels the old one first, so every callback runs
// exactly once.
void imgui_show_open_file_dialog(Dialog_File_Callback callback, void* userdata, SDL_Window* window,
                                 const Dialog_File_Filter* filters, int nfilters, const char* default_location,
                                 bool allow_many);
// Draws the modal while a request is open; the client's UI pass calls it every frame.
void ui_open_file_dialog();
// What the modal's buttons do: hand the listed file at `index` (under the chosen filter) to the
// callback, or hand it an empty list. Both close the modal; nothing happens without a request.
void open_file_dialog_choose(s64 index);
void open_file_dialog_cancel();

// The open request as the modal shows it.
struct Open_File_Dialog_View {
  bool open = false;
  std::string folder;
  std::vector<std::string> filter_names;
  s32 filter = 0;
  std::vector<std::string> files;  // full paths, in path order
};
Open_File_Dialog_View open_file_dialog_view();
// Chooses the filter the listing uses (the modal's filter list).
void open_file_dialog_set_filter(s32 filter);

// Whether a file name matches a filter pattern: "*", or one of its ';'-separated extensions,
// compared without regard to case.
bool dialog_filter_matches(std::string_view file_name, std::string_view pattern);
// The regular files under `folder` and its sub-folders that match `pattern`, as full paths
// ("folder/sub/name.png", the folder as given less a trailing '/'), sorted.
std::vector<std::string> list_dialog_files(std::string_view folder, std::string_view pattern);
