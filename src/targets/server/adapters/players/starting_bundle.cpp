// The starting-bundle service (see starting_bundle.h). Main thread only.
#include "targets/server/adapters/players/starting_bundle.h"

#include <string>
#include <vector>

#include "engine/log/log.h"
#include "game/block/block_world.h"
#include "game/domain/players.h"
#include "game/item/item_pool.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/commands/player_start.h"
#include "game/simulation/simulation_ports.h"
#include "generated/rpc_server_send.h"
#include "networking/messages.h"
#include "networking/packet/packet.h"
#include "targets/server/database/players/database_player_start.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/runtime_state.h"

namespace {

DatabaseState* start_store = nullptr;

// The list lives in the server's runtime state and is returned by reference, so changes made
// through it are lasting.
std::vector<Pending_Player_Start>& listed_starts() { return server_runtime_state.pending_player_starts; }

void list_start_for_retry(const Pending_Player_Start& start) {
  for (const Pending_Player_Start& listed : listed_starts()) {
    // One entry per player: the start listed first stays and a later one for the same player is
    // dropped.
    if (listed.player_id == start.player_id) return;
  }
  listed_starts().push_back(start);
}

// The flag a first flag's start was asked for: the player's flag on that tile, if any.
u64 flag_at(u64 owner_id, vec2l pos) {
  // Answers 0 for an empty tile, another block type or another player's flag; write_start reads 0
  // as no flag row.
  const Block* block = get_block_from_pos_raw(pos);
  return block && block->block_type == &type_info_Flag && u64(block->owner_id) == owner_id ? u64(block->id) : 0;
}

// The start's rows and the account marker in one transaction, behind a barrier while the
// pipelined writer runs (everything it sent before commits first). Without a store connection
// there is nowhere to write: the start counts as written. What no longer exists (a quorl that died
// before a retry) is left out.
Db_Result<bool> write_start(const Pending_Player_Start& start) {
  if (!start_store || !start_store->connection) return {true, true, {}};
  DatabaseState& db = *start_store;
  // The start carries ids, and the objects are looked up again on each attempt, so a retry writes
  // their state at that time and holds no pointer to an object that has since gone.
  Db_Player_Start_Rows rows;
  rows.player_id = start.player_id;
  rows.flag = start.flag_id ? get_block_raw(start.flag_id) : nullptr;
  rows.quorl = start.quorl_id ? get_entity_raw(start.quorl_id) : nullptr;
  rows.axe = start.axe_id ? get_item_raw(start.axe_id) : nullptr;
  // Remembered so that the writer is resumed below only if it was running on entry; a store that
  // was not pipelining stays that way.
  const bool was_active = db.async_active;
  if (was_active && !db_sync_barrier_begin(db, "player start")) {
    return {false, false, "the database pipeline could not be drained"};
  }
  Db_Result<bool> written = db_commit_player_start(db, rows);
  // The writer is resumed whether or not the commit succeeded. If it cannot be, the answer is a
  // failure whatever the commit said.
  if (was_active && !db_async_start(db)) return {false, false, "could not resume the database pipeline"};
  // The commit can run without error and still answer false when a fence refuses a row. Turning
  // that into a failure lets both callers test `ok` alone.
  if (written.ok && !written.value) written = {false, false, "a row or the marker did not pass its fence"};
  return written;
}

void broadcast_started_player(const Player& player) {
  Packet packet;
  packet_begin_replication(packet, REPLICATION_TYPE::UPSERT, OBJECT_TYPE::PLAYER);
  packet_write(packet, player);
  rpc_server_broadcast_packet(packet);
}

}  // namespace

bool issue_starting_bundle_if_needed(u64 owner_id, vec2l pos, bool create_quorl) {
  Player* player = get_player(owner_id);
  if (!player) return false;
  // Makes repeated calls harmless: a player already marked gets true, with nothing created,
  // written or broadcast.
  if (player->starting_bundle_issued) return true;
  Player_Start_Made made;
  const bool given = create_quorl ? issue_authoritative_player_start(owner_id, pos, &made)
                                  : issue_authoritative_starting_bundle(owner_id, pos, &made);
  // The world is changed first and the store second. When the game refuses the start, nothing is
  // written, listed or broadcast.
  if (!given) {
    log_error(Log_Subsystem::ITEMS, "Player start commit failed for player % near %", owner_id, pos);
    return false;
  }
  // The flag belongs to the start only when a quorl was asked for; otherwise 0 keeps it out of the
  // transaction.
  Pending_Player_Start start{owner_id, create_quorl ? flag_at(owner_id, pos) : 0, made.quorl_id, made.axe_id};
  Db_Result<bool> written = write_start(start);
  // A failed write does not undo the start: the objects are already in the world, so the start is
  // listed for a later flush and the call still succeeds.
  if (!written.ok) {
    log_warning(Log_Subsystem::DATABASE, "Starting bundle issuance marker failed for player %: %", owner_id,
                written.error);
    list_start_for_retry(start);
  }
  broadcast_started_player(*player);
  return true;
}

s64 flush_pending_starting_bundle_markers() {
  s64 written = 0;
  std::vector<Pending_Player_Start>& list = listed_starts();
  // The index moves only past a kept entry, because erasing shifts the next one into the same
  // slot. With A, B and C listed and B refused, A goes at 0, B stays and moves the index to 1, C
  // goes at 1: B remains and the answer is 2.
  for (size_t i = 0; i < list.size();) {
    // Each entry is its own transaction, so one refused start does not hold back the others.
    // Without a connection each counts as written and the list empties.
    if (write_start(list[i]).ok) {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
      written++;
    } else {
      i++;
    }
  }
  return written;
}

// Drops the listed starts without writing them.
void reset_pending_starting_bundle_markers() { listed_starts().clear(); }

void install_server_starting_bundle(DatabaseState* db) {
  start_store = db;
  simulation_command_port.issue_starting_bundle_if_needed = issue_starting_bundle_if_needed;
}
