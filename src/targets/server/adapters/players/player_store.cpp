// The players' timetable and contract writes and the contract messages (see player_store.h).
// Main thread only.
#include "targets/server/adapters/players/player_store.h"

#include <algorithm>

#include "engine/log/log.h"
#include "game/domain/players.h"
#include "game/simulation/players/player_contracts.h"
#include "game/simulation/simulation_ports.h"
#include "targets/server/adapters/cluster/simulation_unit_authority.h"
#include "targets/server/database/database_accounts.h"
#include "targets/server/database/players/database_player_contracts.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/server_ports.h"

namespace {

// Borrowed, never freed here. Null until installation, which the writes below treat as having no
// database.
DatabaseState* store = nullptr;
// Holds ids, not timetables: a retry writes the timetable as it stands at that moment, so several
// failed writes for one player need a single entry.
std::vector<u64> timetable_retries;

bool connected() { return store && store->connection; }

// Writes without queueing: the flush must not grow the queue it walks.
bool write_timetable(const Player& player) {
  // While the pipelined writer runs, ok means only that the write was queued. A later rollback of
  // it comes back through requeue_timetable.
  return db_update_player_timetable(*store, static_cast<u64>(player.id), player.timetable).ok;
}

// A rolled-back timetable write is written again from the player's timetable at that time.
bool requeue_timetable(void*, u64 player_id) {
  // A player no longer in the table has no timetable left to write, so nothing is queued and the
  // rule answers false.
  if (!get_player(player_id)) return false;
  queue_player_timetable_persistence_retry(player_id);
  return true;
}

}  // namespace

bool player_timetable_persist_authoritative(Player* player) {
  // Checked before the connection, so an unusable timetable is refused even when there is no
  // database to write to.
  if (!player || !player_timetable_usable(player->timetable)) return false;
  if (!connected()) return true;
  if (write_timetable(*player)) return true;
  queue_player_timetable_persistence_retry(static_cast<u64>(player->id));
  return false;
}

void queue_player_timetable_persistence_retry(u64 player_id) {
  // Keeps the list free of duplicates, and a player queued again keeps the earlier place.
  if (std::find(timetable_retries.begin(), timetable_retries.end(), player_id) != timetable_retries.end()) return;
  timetable_retries.push_back(player_id);
}

void flush_player_timetable_persistence_retries() {
  if (timetable_retries.empty()) return;
  std::vector<u64> kept;
  for (u64 id : timetable_retries) {
    Player* player = get_player(id);
    // Skipping the id leaves it out of `kept`, which is how a gone player drops off the queue.
    if (!player) continue;
    // A timetable that is unusable now stays queued until it becomes usable; without a connection
    // a usable one counts as written. With 7, 8 and 9 queued, 7 gone, 8 written and 9 refused,
    // `kept` ends as just 9.
    const bool written = player_timetable_usable(player->timetable) && (!connected() || write_timetable(*player));
    if (!written) kept.push_back(id);
  }
  timetable_retries = std::move(kept);
}

void reset_player_timetable_persistence_retries() { timetable_retries.clear(); }

const std::vector<u64>& player_timetable_persistence_retries() { return timetable_retries; }

bool player_contract_persist(const PlayerContract* contract) {
  if (!contract) return false;
  // Comes before the control-node check, so without a database the call succeeds on every node.
  if (!connected()) return true;
  // Contracts are control work: only the control node writes them, and the store's fence
  // refuses anyone else anyway.
  if (!server_control_node_cached) return false;
  Db_Result<bool> written = db_upsert_player_contract(*store, contract);
  if (written.ok) return true;
  log_error(DB, "Player contract persistence failed id=%: %", static_cast<u64>(contract->id), written.error);
  return false;
}

void send_player_contract_to_party(const PlayerContract& contract, u64 party_id) {
  // Id 0 stands for no party, so a contract side left empty sends nothing.
  if (!party_id || !get_player(party_id)) return;
  Socket_Peer* peer = server_parts_port.player_session_peer(party_id);
  if (peer) server_parts_port.send_player_contract_upsert(peer, contract);
}

void send_init_player_contracts(Socket_Peer* peer, u64 player_id) {
  if (!peer || player_id == 0) return;
  std::vector<PlayerContract> theirs;
  for (auto& entry : player_contracts) {
    const PlayerContract& c = entry.value;
    // One test covers both sides, so a contract is taken once even if both ids match. A contract
    // with liege 4 and vassal 9 appears in the snapshot of player 4 and in that of player 9.
    if (static_cast<u64>(c.liege_id) == player_id || static_cast<u64>(c.vassal_id) == player_id) theirs.push_back(c);
  }
  // Sent even when nothing matched: the client then gets a snapshot with a count of 0.
  server_parts_port.send_player_contract_snapshot(peer, theirs.data(), static_cast<s64>(theirs.size()));
}

bool load_player_contracts() {
  // Without a store the load fails, unlike the writes, which then succeed.
  if (!store) return false;
  Db_List_Result<PlayerContract> read = db_read_player_contracts(*store);
  if (!read.ok) {
    log_error(DB, "Failed to load player contracts from the database: %", read.error);
    return false;
  }
  log_info(Log_Subsystem::NONE, "Loaded % player contract records from the database.", read.rows.size());
  // Reached only after the whole read succeeded, so a failed read leaves the table as it was. A
  // contract already in the table under the same id is replaced.
  for (const PlayerContract& contract : read.rows) player_contracts.set(static_cast<u64>(contract.id), contract);
  return true;
}

void install_server_player_store(DatabaseState* db) {
  store = db;
  player_store_port.persist_player_timetable = player_timetable_persist_authoritative;
  player_store_port.persist_player_contract = player_contract_persist;
  // The context argument is null because requeue_timetable ignores it and works from the player id
  // alone.
  if (db) db_add_requeue_rule(*db, "upsert", "users.timetable", requeue_timetable, nullptr);
}
