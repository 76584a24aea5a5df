#pragma once
// The per-tick navigation refresh: every chunk marked navigation-dirty has its summary
// recomputed, stored in the topology store under its unit's epoch and this node's lease (one
// fenced statement per changed chunk, inside one synchronous barrier per tick) and announced to
// the peers. A store that refuses the row is an ambiguous commit: the node fails closed.
// State: main thread only (it alone owns the database connection).
#include <string>

#include "engine/base.h"
#include "game/world/coordinates.h"
#include "generated/records.h"

struct Chunk_Navigation_Store_Result {
  bool ok = false;        // the statement ran
  bool accepted = false;  // the row now holds this summary
  std::string error;      // the database's text when the statement failed
};

// The store's fenced upsert, installed by the server over its main database connection (with
// this node's id and lease token). Unset: nothing can be stored, and changed chunks stay dirty.
struct Chunk_Navigation_Store_Port {
  Chunk_Navigation_Store_Result (*upsert_chunk_navigation_summary)(chunk_key key, const ChunkNavigationSummary& summary,
                                                                   u64 unit_id, u64 authority_epoch) = nullptr;
};
extern Chunk_Navigation_Store_Port chunk_navigation_store_port;

// The number of summaries stored.
s64 refresh_dirty_chunk_navigation_summaries();
