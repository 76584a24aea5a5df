#pragma once
// The ids that name the client's pictures. Textures, sheets and cells are all named by text;
// the lookups share the name `get`, so each id is a distinct type that only views its text.
// Plain data, any thread.
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/base.h"

struct texture_id {
  std::string_view text;
};
struct texture_sheet_id {
  std::string_view text;
};
struct texture_cell_id {
  std::string_view text;
};

// An id is set when it has characters.
inline bool is_asset_id_set(std::string_view id) { return !id.empty(); }

// The registries keyed by these ids: probed by view, so a lookup allocates nothing; nodes never
// move, so an entry's address survives insertions of others.
struct Asset_Id_Hash {
  using is_transparent = void;
  // FNV-1a, inline: ids are short, and a call into the library's hash costs more than hashing.
  size_t operator()(std::string_view text) const {
    u64 hash = 0xcbf29ce484222325ull;
    for (char c : text) hash = (hash ^ u8(c)) * 0x100000001b3ull;
    return size_t(hash);
  }
};
template <typename T>
using Asset_Id_Table = std::unordered_map<std::string, T, Asset_Id_Hash, std::equal_to<>>;
