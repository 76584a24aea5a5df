// The replication dispatcher (see replication.h). Main thread only; no state.
#include "engine/memory.h"
#include "game/presentation/object_presentation.h"
#include "game/world/world_ports.h"
#include "generated/records.h"
#include "networking/packet/packet.h"
#include "targets/client/network/client_network.h"
#include "targets/client/replication/client_world.h"
#include "targets/client/replication/replicated_blocks.h"
#include "targets/client/replication/replication.h"

namespace {

using Replication_Handler = void (*)(Packet&);

// One row per OBJECT_TYPE, in its numbering; null marks a pair the client drops unread.
struct Replication_Row {
  Replication_Handler init;
  Replication_Handler update;
  Replication_Handler destroy;
};

constexpr Replication_Row REPLICATION_TABLE[] = {
    /* NONE        */ {nullptr, nullptr, nullptr},
    /* BLOCK       */ {handle_replication_init_block, handle_replication_update_block, handle_replication_destroy_block},
    /* CRAFTORDER  */ {handle_replication_init_craftorder, handle_replication_update_craftorder,
                       handle_replication_destroy_craftorder},
    /* ENTITY      */ {handle_replication_init_entity, handle_replication_update_entity, handle_replication_destroy_entity},
    /* ITEM        */ {handle_replication_init_item, handle_replication_update_item, handle_replication_destroy_item},
    /* ITEMSTACK   */ {nullptr, nullptr, nullptr},
    /* ORDER       */ {handle_replication_init_order, handle_replication_update_order, handle_replication_destroy_order},
    /* PLAYER      */ {handle_replication_init_player, nullptr, nullptr},
    /* STOCKPILE   */ {handle_replication_init_stockpile, nullptr, handle_replication_destroy_stockpile},
    /* TASK        */ {handle_replication_init_task, handle_replication_update_task, handle_replication_destroy_task},
    /* TRANSACTION */ {handle_replication_init_transaction, nullptr, nullptr},
};
constexpr s64 REPLICATION_TABLE_ROWS = s64(sizeof(REPLICATION_TABLE) / sizeof(REPLICATION_TABLE[0]));
static_assert(REPLICATION_TABLE_ROWS == s64(OBJECT_TYPE::TRANSACTION) + 1, "one row per object kind");

// A missing byte reads as 0 (NONE), which every table drops.
u8 read_replication_byte(Packet& packet) {
  u8 value = 0;
  packet_read(packet, &value);
  return value;
}

void dispatch_replication_kind(Packet& packet, Replication_Handler Replication_Row::*operation) {
  const u8 kind = read_replication_byte(packet);
  if (kind >= REPLICATION_TABLE_ROWS) return;
  Replication_Handler handler = REPLICATION_TABLE[kind].*operation;
  if (handler) handler(packet);
}

}  // namespace

void handle_replication_init(Packet& packet) { dispatch_replication_kind(packet, &Replication_Row::init); }
void handle_replication_update(Packet& packet) { dispatch_replication_kind(packet, &Replication_Row::update); }
void handle_replication_destroy(Packet& packet) { dispatch_replication_kind(packet, &Replication_Row::destroy); }

void handle_replication(Packet& packet) {
  // Whatever the records read is scratch for this message; the stores copy what they keep.
  Push_Allocator scratch{temporary_allocator()};
  switch (REPLICATION_TYPE(read_replication_byte(packet))) {
    case REPLICATION_TYPE::UPSERT: handle_replication_init(packet); return;
    case REPLICATION_TYPE::UPDATE: handle_replication_update(packet); return;
    case REPLICATION_TYPE::DESTROY: handle_replication_destroy(packet); return;
    default: return;
  }
}

void install_client_replication() {
  // Default objects take their kinds' presentation before their files are read.
  install_object_presentation();
  install_client_world_ports();
  // The world view's chunk hook, when installed first, drops the chunk's objects and releases
  // this storage with them.
  World_Ports& world = world_ports();
  if (!world.deinit_chunk_target_contents) world.deinit_chunk_target_contents = release_chunk_client_storage;
  client_session_port.handle_replication = handle_replication;
}
