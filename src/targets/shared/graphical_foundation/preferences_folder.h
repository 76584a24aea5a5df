#pragma once
// Files in the per-user preferences folder of the client (organisation and "Torvane").
// No state; main thread (SDL's error text is per thread).
#include <string>
#include <string_view>

// The folder joined with `file_name`; empty when SDL cannot give the folder, with SDL's error
// text in *error for the caller's own log line.
std::string preferences_folder_file(std::string_view file_name, std::string* error);
