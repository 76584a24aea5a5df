#pragma once
// Files in the client's per-user preferences folder: the display settings, Dear ImGui's layout
// and the audio settings all live in the one folder SDL gives for this organisation and product.
// No state; main thread (SDL's error text is per thread).
#include <string>
#include <string_view>

// Product identity, as the banner, the window title and the preferences folder show it.
constexpr const char* CLIENT_PRODUCT_NAME = "Torvane";
// The organisation half of the per-user preferences folder (SDL_GetPrefPath).
constexpr const char* CLIENT_PREFERENCES_ORGANISATION = "Quorls";

// The folder joined with `file_name`; empty when SDL cannot give the folder, with SDL's error
// text in *error for the caller's own log line.
std::string preferences_folder_file(std::string_view file_name, std::string* error);
