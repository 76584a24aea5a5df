/*
 * Builds texel arrays in memory and writes them, or arbitrary bytes, to disk, so that a test can
 * load pictures whose contents it knows exactly. The writers create the parent folders first and
 * replace an existing file, which lets a test change a picture between two loads.
 */
#pragma once
// Image files written by the tests themselves, under a temporary game root.
#include <stb_image_write.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/base.h"

namespace texture_files {

// Every texel the same RGBA colour.
inline std::vector<u8> solid_rgba(s32 width, s32 height, u8 r, u8 g, u8 b, u8 a = 255) {
  std::vector<u8> texels;
  for (s32 i = 0; i < width * height; i++) texels.insert(texels.end(), {r, g, b, a});
  return texels;
}

inline bool write_png(const std::string& path, s32 width, s32 height, const std::vector<u8>& rgba) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The last argument is the row stride in bytes; rows are packed, four bytes per texel.
  return stbi_write_png(path.c_str(), width, height, 4, rgba.data(), width * 4) != 0;
}

inline bool write_jpg(const std::string& path, s32 width, s32 height, const std::vector<u8>& rgba) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // JPEG is lossy and stores no alpha, so such files suit checks of size and path better than
  // exact texels.
  return stbi_write_jpg(path.c_str(), width, height, 4, rgba.data(), 95) != 0;
}

inline void write_bytes(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace texture_files
