// The client stores' canonical text (see the header). Main thread only.
#include "targets/client/replication/client_store_dump.h"

#include "engine/type_info.h"
#include "game/domain/exchange_order_tables.h"
#include "game/domain/players.h"
#include "game/model/task_storage.h"
#include "game/world/chunk.h"
#include "generated/records.h"
#include "networking/replication_objects.h"
#include "targets/client/replication/client_world.h"
#include "targets/client/replication/replicated_stores.h"

namespace {

using Objects = Replicated_Objects;

// Each put_ function walks one client store, prints its records through their type descriptors and
// files the text under object type and id in one shared Objects. client_store_lines runs them all
// and lets replicated_object_lines turn the collection into lines. The walkers write different
// object types, so their order does not matter. The wording, spacing and field order built here
// are part of the format being compared, so a change shows up as a difference in every affected
// line.
constexpr auto& record_text = replicated_record_text;
constexpr auto& tile_text = replicated_tile_text;
constexpr auto& id_text = replicated_id_text;

// A second text for the same type and id replaces the first, so an object yields one line.
void put(Objects& objects, OBJECT_TYPE type, u64 id, std::string text) {
  objects.objects[{u8(type), id}] = std::move(text);
}

// The orders, trades and craft orders a block holds, in their messages' leads.
template <typename Kind>
void put_filed_records(Objects&, Kind&) {}

// Chosen over the empty template for exchanges, as the overload below is for workshops. Both must
// stay declared before put_block, whose call would otherwise settle on the template and drop these
// records without an error.
void put_filed_records(Objects& objects, Exchange& exchange) {
  const u64 id = exchange.block.id;
  const std::string order_lead = tile_text("exchange_tile", exchange.block.pos) + " " + id_text("exchange_id", id) + " ";
  if (exchange.bid_orders) {
    for (auto& entry : exchange.bid_orders->orders)
      put(objects, OBJECT_TYPE::ORDER, entry.value->id, order_lead + record_text(&type_info_BidOrder, entry.value));
  }
  // Asks share the ORDER type with bids, so an ask with a bid's id would overwrite it. Either book
  // may be null and then adds nothing.
  if (exchange.ask_orders) {
    for (auto& entry : exchange.ask_orders->orders)
      put(objects, OBJECT_TYPE::ORDER, entry.value->id, order_lead + record_text(&type_info_AskOrder, entry.value));
  }
  // Trades lead with the id and then the tile, the reverse of the orders above.
  const std::string fill_lead = id_text("exchange_id", id) + " " + tile_text("exchange_tile", exchange.block.pos) + " ";
  for (const Transaction& fill : exchange.recent_fills)
    put(objects, OBJECT_TYPE::TRANSACTION, fill.id, fill_lead + record_text(&type_info_Transaction, &fill));
}

void put_filed_records(Objects& objects, Workshop& workshop) {
  const std::string lead =
      id_text("workshop_id", workshop.block.id) + " " + tile_text("workshop_tile", workshop.block.pos) + " ";
  for (const CraftOrder& order : workshop.orders)
    put(objects, OBJECT_TYPE::CRAFTORDER, order.id, lead + record_text(&type_info_CraftOrder, &order));
}

template <typename Kind>
void put_block(Objects& objects, Kind& block) {
  put(objects, OBJECT_TYPE::BLOCK, block.block.id, record_text(type_of<Kind>(), &block));
  put_filed_records(objects, block);
}

void put_blocks(Objects& objects) {
  for (Chunk& chunk : tilemap.chunk_storage) {
// Expands to one loop per block kind over that kind's own array, so a kind added to
// QUORLS_KINDS_BLOCK is dumped without a change here.
#define QUORLS_DUMP_BLOCK_KIND(Kind, name) \
  for (Kind & record : chunk.blocks._##name) put_block(objects, record);
    QUORLS_KINDS_BLOCK(QUORLS_DUMP_BLOCK_KIND)
#undef QUORLS_DUMP_BLOCK_KIND
  }
}

// Reads the storage directly instead of through get_entity, so DESTROYED creatures are listed too.
void put_entities(Objects& objects) {
#define QUORLS_DUMP_ENTITY_KIND(Kind, name)                  \
  for (Kind & record : client_entity_storage._##name)        \
    put(objects, OBJECT_TYPE::ENTITY, u64(record.entity.id), record_text(type_of<Kind>(), &record));
  QUORLS_KINDS_ENTITY(QUORLS_DUMP_ENTITY_KIND)
#undef QUORLS_DUMP_ENTITY_KIND
}

// A stack and the slot its placement names, one object as on the wire.
void put_item_stacks(Objects& objects) {
  for (s64 j = 0; j < client_item_pool.stacks.count; j++) {
    const ItemStack& stack = client_item_pool.stacks[j];
    std::string text = record_text(&type_info_ItemStack, &stack);
    const ItemSlot* slot = nullptr;
    // Placements run parallel to stacks: entry j of one belongs to entry j of the other. The slot
    // stays null if the placement is missing, its owner is not stored or its index is out of
    // range, such as index 4 with 4 slots.
    if (j < client_item_pool.placements.count) {
      const ItemPlacement& placement = client_item_pool.placements[j];
      const ItemSlotStorage* storage = resolve_item_slot_storage_for_target(placement.owner);
      if (storage && placement.slot_index >= 0 && placement.slot_index < storage->slots.count)
        slot = &storage->slots[placement.slot_index];
    }
    // A stack without a slot cannot come from a whole message; shown, so a dump tells it apart.
    text += slot ? " " + record_text(&type_info_ItemSlot, slot) : std::string(" (no slot)");
    put(objects, OBJECT_TYPE::ITEM, stack.id, std::move(text));
  }
}

void put_tasks(Objects& objects) {
  TaskStorage* tasks = client_task_storage();
  if (!tasks) return;
  for_each_stored_task(*tasks, [&](Task& task) {
    // The task's own type picks the descriptor, so the fields of its actual kind are printed; a
    // task without a type has none and is left out.
    if (task.task_type) put(objects, OBJECT_TYPE::TASK, u64(task.id), record_text(task.task_type, &task));
  });
}

void put_stockpiles(Objects& objects) {
  for (auto& entry : client_stockpiles) {
    const Stockpile& s = entry.value;
    // Spelled out by hand instead of printed from a descriptor, so only these four values take
    // part in a comparison.
    put(objects, OBJECT_TYPE::STOCKPILE, s.id,
        "Stockpile {" + id_text("id", s.id) + " " + id_text("owner_id", s.owner_id) + " " +
            tile_text("start", s.start) + " " + tile_text("end", s.end) + "}");
  }
}

void put_players(Objects& objects) {
  for (auto& entry : authoritative_players)
    put(objects, OBJECT_TYPE::PLAYER, u64(entry.value.id), record_text(&type_info_Player, &entry.value));
}

}  // namespace

std::vector<std::string> client_store_lines() {
  Objects objects;
  put_blocks(objects);
  put_entities(objects);
  put_item_stacks(objects);
  put_tasks(objects);
  put_stockpiles(objects);
  put_players(objects);
  return replicated_object_lines(objects);
}
