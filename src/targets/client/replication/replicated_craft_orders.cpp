// Replicated workshop craft orders, filed into the client's copy of their workshop block.
// Main thread only; no locks.
#include "engine/array.h"
#include "engine/memory.h"
#include "game/block/block_getters.h"
#include "generated/records.h"
#include "networking/packet/packet.h"
#include "targets/client/replication/replication.h"
#include "targets/client/replication/replication_reads.h"

namespace {

// The workshop id and tile that open every craft-order body.
struct Workshop_Address {
  u64 id = 0;
  vec2l tile{};
};

Workshop_Address read_workshop_address(Packet& packet) {
  Workshop_Address address;
  packet_read(packet, &address.id);
  read_replicated_tile(packet, &address.tile);
  return address;
}

Workshop* live_workshop(const Workshop_Address& address) {
  return unless_destroyed(get_workshop_from_chunk_raw(address.tile, address.id));
}

s64 find_craft_order(const Workshop* workshop, u64 id) {
  for (s64 i = 0; i < workshop->orders.count; i++) {
    if (workshop->orders[i].id == id) return i;
  }
  return -1;
}

// UPSERT and UPDATE alike: the order of that id is overwritten whole, or appended.
void file_craft_order(Packet& packet) {
  const Workshop_Address address = read_workshop_address(packet);
  CraftOrder order;
  read_replicated_record(packet, &order);
  if (packet.failed) return;
  Workshop* workshop = live_workshop(address);
  if (!workshop) return;
  const s64 at = find_craft_order(workshop, order.id);
  if (at >= 0) {
    workshop->orders[at] = order;
    return;
  }
  // The list outlives the message that brings its orders, so never frame storage.
  if (!workshop->orders.allocator.allocate) workshop->orders.allocator = heap_allocator();
  array_add(workshop->orders, order);
}

}  // namespace

void handle_replication_init_craftorder(Packet& packet) { file_craft_order(packet); }

void handle_replication_update_craftorder(Packet& packet) { file_craft_order(packet); }

void handle_replication_destroy_craftorder(Packet& packet) {
  const Workshop_Address address = read_workshop_address(packet);
  u64 order_id = 0;
  packet_read(packet, &order_id);
  if (packet.failed) return;
  Workshop* workshop = live_workshop(address);
  if (!workshop) return;
  const s64 at = find_craft_order(workshop, order_id);
  if (at < 0) return;
  // The last order moves into the gap.
  Array<CraftOrder>& orders = workshop->orders;
  orders[at] = orders[orders.count - 1];
  orders.count--;
}
