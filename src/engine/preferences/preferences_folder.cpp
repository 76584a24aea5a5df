/*
 * Builds a file's path under the folder SDL reports, asking SDL on each call.
 */
#include "engine/preferences/preferences_folder.h"

#include <SDL.h>

std::string preferences_folder_file(std::string_view file_name, std::string* error) {
  char* folder = SDL_GetPrefPath(CLIENT_PREFERENCES_ORGANISATION, CLIENT_PRODUCT_NAME);
  if (!folder) {
    *error = SDL_GetError();
    return {};
  }
  std::string path(folder);
  // SDL allocated the string, so it is freed once copied.
  SDL_free(folder);
  if (!path.empty() && path.back() == '/') path.pop_back();
  path += '/';
  path += file_name;
  return path;
}
