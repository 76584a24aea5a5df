// Replicated players, filed into the game model's players table, which is the client's player
// store. Main thread only; no locks.
#include "engine/format.h"
#include "engine/log/log.h"
#include "game/domain/players.h"
#include "generated/records.h"
#include "networking/packet/packet.h"
#include "targets/client/network/client_network.h"
#include "targets/client/replication/record_copies.h"
#include "targets/client/replication/replicated_stores.h"
#include "targets/client/replication/replication.h"
#include "targets/client/replication/replication_reads.h"

void handle_replication_init_player(Packet& packet) {
  // Members that do not travel take their declared defaults on every upsert.
  Player player;
  if (!read_replicated_record(packet, &player) || packet.failed) {
    log_warning(Log_Subsystem::NETWORK, "Dropping malformed PLAYER upsert.");
    return;
  }
  const u64 id = u64(player.id);
  keep_record_copies(player);
  Table_Find_Or_Add<Player> slot = authoritative_players.find_or_add(id);
  if (!slot.added) release_record_copies(*slot.value);
  *slot.value = player;
  // The first line with localplayer_ready=true marks the moment the local player is known.
  log_info(Log_Subsystem::NETWORK,
           "PLAYER upsert: id=% username='%' colour=% logged_in=% players_loaded=% localplayer_id=% "
           "localplayer_ready=%",
           id, player.username.view(), tprint("(%, %, %)", player.colour.x, player.colour.y, player.colour.z),
           player.logged_in, authoritative_players.count(), client_session.localplayer_id,
           get_localplayer() != nullptr);
}

void reset_client_players() {
  for (auto& entry : authoritative_players) release_record_copies(entry.value);
  authoritative_players.clear();
}
