#pragma once
// Block rows into live blocks: build a block of the row's kind in its chunk (declared defaults,
// then the kind's members from the `data` JSON, then the row's columns), or lay an override row
// over a block that terrain generation placed. Every block kind has its branch; a kind outside
// the family matches none. Nothing here logs: the callers report failures.
// State: main thread only (touches chunk storage without locks).
#include <string_view>

#include "game/world/chunk.h"
#include "targets/server/database/postgres_backend/database_state.h"

// One decoded row. `data` is the stored text of the kind's own members (empty: none).
struct Db_Block_Row {
  Db_Kind kind = nullptr;
  u64 id = 0;
  u64 owner_id = 0;
  vec2l pos{};
  s32 health = 0;
  BLOCK_STATE state = BLOCK_STATE::NONE;
  f32 build_progress = 0;
  NeededMaterial needed_materials[8] = {};
  std::string_view data;
};

// Stores the block in the chunk when the kind fits at the tile and the storage takes it (the id
// allocator then moves past the id); otherwise nothing happens. A text that does not parse
// keeps the kind's declared defaults. The caller looks the block up afterwards.
void db_inject_block(Chunk* chunk, const Db_Block_Row& row);

// Lays an override row over the chunk's block of that kind and id: the base columns and the
// kind's replicated members (from the text when it parses) replace the block's; its footprint,
// revision and unreplicated members stay. False, changing nothing, when no block of the kind
// has the id, or it stands at another tile.
bool db_apply_block_to_existing(Chunk* chunk, const Db_Block_Row& row);

// Copies the base members (not footprint or revision) and the kind's replicated members from
// the candidate onto the stored block when both have the same id and tile; false, changing
// nothing, otherwise. A workshop takes the candidate's craft-order list itself (its own list is
// released), so on true the candidate no longer owns it.
#define QUORLS_DECLARE_COPY_REPLICATED(Kind, name) bool copy_replicated_block_fields(Kind* stored, const Kind& candidate);
QUORLS_KINDS_BLOCK(QUORLS_DECLARE_COPY_REPLICATED)
#undef QUORLS_DECLARE_COPY_REPLICATED
