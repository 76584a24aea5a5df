#pragma once
// The ids that name the client's pictures. Textures, sheets and cells are all named by text;
// the lookups share the name `get`, so each id is a distinct type that only views its text.
// Plain data, any thread.
#include <string_view>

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
