// Death reports to the creature's owner (see creature_deaths.h). State: main thread only.
#include "targets/server/adapters/players/creature_deaths.h"

#include "targets/server/adapters/replication/replication_audience.h"

namespace {

// A quorl dies only of hunger; an empty stomach at its death says so.
CREATURE_DEATH_CAUSE death_cause(const Entity& entity) {
  if (entity.entity_type != type_of<Quorl>()) return CREATURE_DEATH_CAUSE::UNKNOWN;
  const Quorl& quorl = reinterpret_cast<const Quorl&>(entity);
  return quorl.hunger <= 0.0f ? CREATURE_DEATH_CAUSE::STARVED : CREATURE_DEATH_CAUSE::UNKNOWN;
}

}  // namespace

void report_creature_death(const Entity& entity) {
  const u64 owner = static_cast<u64>(entity.owner_id);
  if (owner == 0) return;
  Socket_Peer* peer = replication_audience_port.player_session_peer(owner);
  if (!peer) return;
  String name{};
  if (entity.entity_type == type_of<Quorl>()) name = reinterpret_cast<const Quorl&>(entity).name;
  const Packet packet = pack_rpc_creature_died(static_cast<u64>(entity.id), entity_type_to_index(entity.entity_type),
                                               name, death_cause(entity));
  server_send_packet(peer, &packet, 0);
}
