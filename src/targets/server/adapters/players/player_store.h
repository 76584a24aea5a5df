#pragma once
// The players' social state on the server's store and sessions: the timetable write with its
// retry queue, the contract write from the control node, the contract messages to the parties
// and the contracts' start-up load. install_server_player_store() puts the two writes behind
// the simulation's Player_Store_Port.
// State: main thread only; the retry queue lives in memory only.
#include <vector>

#include "engine/base.h"
#include "generated/records.h"

struct DatabaseState;
struct Socket_Peer;

// Writes the player's timetable (queued while the pipelined writer runs). False for no player
// or an unusable timetable (nothing written, nothing queued), and for a write that could not be
// made or queued, in which case the player is queued for a retry. Without a store connection it
// writes nothing and succeeds.
bool player_timetable_persist_authoritative(Player* player);
// Appends the player id unless it is already queued.
void queue_player_timetable_persistence_retry(u64 player_id);
// Tries each queued player once, in order: gone players leave the queue unwritten, written ones
// leave it, the rest stay.
void flush_player_timetable_persistence_retries();
void reset_player_timetable_persistence_retries();
const std::vector<u64>& player_timetable_persistence_retries();

// Writes the contract from the control node; elsewhere false without a line. A refused write
// is logged and false; nothing is retried. Without a store connection it succeeds.
bool player_contract_persist(const PlayerContract* contract);

// The contract to one party, when the party is a known player with a session on this node.
void send_player_contract_to_party(const PlayerContract& contract, u64 party_id);
// Every contract of the player, whatever its status, in table order, as one snapshot.
void send_init_player_contracts(Socket_Peer* peer, u64 player_id);

// The start-up load's contract step: reads every contract into the contract table.
bool load_player_contracts();

// The store both writes use (null: none), the writes behind Player_Store_Port, and the requeue
// of a rolled-back timetable write.
void install_server_player_store(DatabaseState* db);
