/*
 * Builds replication messages and feeds them to the client's dispatcher, so a test can check what
 * one message does to the stores. The free functions write packets. `deliver` copies one into
 * temporary storage, runs `handle_replication` on it and reports where reading stopped. The
 * stores, the chunks and the task manager are globals shared by all tests, so `SetUp` and
 * `TearDown` both empty the stores. The `add_` helpers plant the blocks and creatures that a
 * message may refer to.
 */
#include "replication_fixture.h"

#include <cstring>

#include "engine/array.h"
#include "engine/memory.h"
#include "game/block/block_getters.h"
#include "game/block/block_world.h"
#include "game/entity/entity_storage.h"
#include "game/model/task_manager.h"
#include "game/object/default_objects.h"
#include "game/world/chunk.h"
#include "targets/client/network/client_network.h"
#include "targets/client/replication/client_world.h"
#include "targets/client/replication/replicated_stores.h"
#include "targets/client/replication/replication.h"
#include "targets/client/stores/exchange_order_store.h"

namespace replication_testing {

CraftOrder craft_order(u64 id, s32 amount) {
  CraftOrder order;
  order.id = id;
  order.state = CRAFT_ORDER_STATE::INPROGRESS;
  order.type = CRAFT_ORDER_TYPE::MANY;
  order.item_type = type_of<Bread>();
  order.amount = amount;
  return order;
}

// The tile written is WORKSHOP_POS even when another `workshop_id` is passed, so a test can name a
// workshop that does not stand on that tile.
Packet craft_message(REPLICATION_TYPE operation, const CraftOrder& order, u64 workshop_id) {
  Packet packet = replication_message(operation, OBJECT_TYPE::CRAFTORDER);
  packet_write(packet, workshop_id);
  write_tile(packet, WORKSHOP_POS);
  packet_write(packet, order);
  return packet;
}

Packet replication_message(REPLICATION_TYPE operation, OBJECT_TYPE kind) {
  Packet packet;
  packet_begin_replication(packet, operation, kind);
  return packet;
}

// Adds no header: the first byte given stands where the type byte goes, which `deliver` skips.
Packet raw_message(const std::vector<u8>& bytes) {
  Packet packet;
  for (u8 byte : bytes) packet_write(packet, byte);
  return packet;
}

// x goes before y, the order in which the handlers read a tile.
void write_tile(Packet& packet, vec2l tile) {
  packet_write(packet, tile.x);
  packet_write(packet, tile.y);
}

namespace {

void reset_client_stores() {
  reset_client_task_storage();
  reset_client_stockpiles();
  reset_client_players();
  reset_client_world_stores();
  // The session is global too, so a player id set by one test would otherwise still count as the
  // local player in the next.
  client_session.localplayer_id = 0;
}

}  // namespace

void Replication_Test::SetUp() {
  reset_cdo_registries_for_testing();
  // As the client starts: the stores, their ports and the chunks' release, then the default
  // objects with their presentation.
  install_client_replication();
  register_block_cdos();
  register_item_cdos();
  register_entity_cdos();
  // Drops what the registrations above logged, so that `log_total` starts from zero for the test's
  // messages.
  log_.clear();
  init_tilemap();
  init_task_manager(&task_manager);
  reset_client_stores();
}

void Replication_Test::TearDown() {
  reset_client_stores();
  deinit_task_manager(&task_manager);
  // Releasing the chunks releases what the client keeps for their exchanges and workshops.
  reset_tilemap_chunk_storage();
  reset_cdo_registries_for_testing();
  reset_temporary_storage();
  if (HasFailure())
    for (const std::string& line : log_.texts()) std::fprintf(stderr, "log: %s", line.c_str());
}

Delivered Replication_Test::deliver(const Packet& message, s64 cut_to) {
  // A negative `cut_to`, or one at or past the end, delivers the whole message: of 20 bytes, 5
  // keeps 5, while -1 and 20 keep 20.
  const s64 size = cut_to >= 0 && cut_to < message.writehead ? cut_to : message.writehead;
  // An exact-size copy in temporary storage, as the pump's received messages are.
  u8* copy = static_cast<u8*>(temporary_alloc(size_t(size > 0 ? size : 1), 16));
  if (size > 0) std::memcpy(copy, message.buffer, size_t(size));
  Packet packet;
  init_packet_to_read(packet, copy, size);
  packet.readhead = 1;
  handle_replication(packet);
  Delivered delivered{packet.readhead, packet.failed};
  // The message's scratch goes before anything is checked: the stores must hold their own copies.
  reset_temporary_storage();
  return delivered;
}

// `pos` picks the chunk, which is made if needed. The pointer returned is looked up in the chunk,
// so it is the stored block and not the local one filled here.
Exchange* Replication_Test::add_exchange(u64 id, vec2l pos, bool destroyed) {
  Exchange exchange{};
  exchange.block.id = id;
  exchange.block.pos = pos;
  if (destroyed) exchange.block.state = BLOCK_STATE::DESTROYED;
  EXPECT_TRUE(insert_block_into_world_storage(init_chunk(world_tile_chunk(world_tile{pos})), exchange));
  return get_exchange_from_chunk_raw(pos, id);
}

Workshop* Replication_Test::add_workshop(u64 id, vec2l pos, bool destroyed) {
  Workshop workshop{};
  workshop.block.id = id;
  workshop.block.pos = pos;
  if (destroyed) workshop.block.state = BLOCK_STATE::DESTROYED;
  EXPECT_TRUE(insert_block_into_world_storage(init_chunk(world_tile_chunk(world_tile{pos})), workshop));
  return get_workshop_from_chunk_raw(pos, id);
}

Quorl* Replication_Test::add_quorl(u64 id, u64 task_id) {
  Quorl quorl{};
  quorl.entity.id = entity_id{id};
  quorl.state = QUORL_STATE::WOODCUTTING;
  // The parameter hides the type of the same name, hence the leading `::`.
  quorl.taskid = ::task_id{task_id};
  quorl.assigned = true;
  EXPECT_TRUE(entity_storage_add(client_entity_storage, quorl));
  return get_quorl(id);
}

// Matches `text` anywhere in a line and keeps the log's order; an empty `text` returns every line.
std::vector<std::string> Replication_Test::log_lines(std::string_view text) const {
  std::vector<std::string> out;
  for (const std::string& line : log_.texts()) {
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

}  // namespace replication_testing
