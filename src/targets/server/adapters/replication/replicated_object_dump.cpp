// The server's objects from its own stores (see replicated_object_dump.h). Main thread only.
#include "targets/server/adapters/replication/replicated_object_dump.h"

#include <algorithm>
#include <set>
#include <utility>

#include "engine/type_info.h"
#include "game/domain/exchange_order_tables.h"
#include "game/domain/players.h"
#include "game/item/item_pool.h"
#include "game/model/task_manager.h"
#include "game/model/task_storage.h"
#include "game/simulation/market/exchange_market.h"
#include "game/simulation/world/simulation_units.h"
#include "game/world/chunk.h"
#include "generated/records.h"
#include "networking/replication_objects.h"
#include "targets/server/adapters/exchange/exchange_subscriptions.h"
#include "targets/server/adapters/replication/chunk_subscription.h"

namespace replicated_object_dump {

using Objects = Replicated_Objects;
using Key = std::pair<s64, s64>;

constexpr auto& record_text = replicated_record_text;
constexpr auto& tile_text = replicated_tile_text;
constexpr auto& id_text = replicated_id_text;

void put(Objects& objects, OBJECT_TYPE type, u64 id, std::string text) {
  objects.objects[{u8(type), id}] = std::move(text);
}

// The chunks some client of this node watches.
struct Watched {
  std::set<Key> chunks;
  std::set<u64> creatures;  // the live creatures standing in them
  bool has(chunk_key key) const { return chunks.count({key.x, key.y}) > 0; }
};

Watched watched_chunks() {
  Watched watched;
  for (auto& entry : authoritative_players) {
    const std::vector<chunk_key>* keys = chunk_subscription_keys_of(u64(entry.value.id));
    if (!keys) continue;
    for (chunk_key key : *keys)
      if (!chunk_subscriber_peers(key).empty()) watched.chunks.insert({key.x, key.y});
  }
  return watched;
}

bool block_live(const Block& block) { return !has_flag(block.state, BLOCK_STATE::DESTROYED); }
bool creature_live(const Entity& e) {
  return !has_flag(e.lifecycle_state, ENTITY_STATE::DESTROYED) && !has_flag(e.lifecycle_state, ENTITY_STATE::FROZEN);
}

// The resting orders and latest trades of an exchange some client follows: a client is sent
// them only through its subscription to the exchange.
template <typename Kind>
void put_filed_records(Objects&, Kind&) {}

void put_filed_records(Objects& objects, Exchange& exchange) {
  const u64 id = exchange.block.id;
  if (!server_exchange_subscribers(id)) return;
  const std::string order_lead =
      tile_text("exchange_tile", exchange.block.pos) + " " + id_text("exchange_id", id) + " ";
  // An order marked removed waits only for its row's delete; its subscribers had the destroy.
  if (exchange.bid_orders) {
    for (auto& entry : exchange.bid_orders->orders)
      if (!entry.value->removed)
        put(objects, OBJECT_TYPE::ORDER, entry.value->id, order_lead + record_text(&type_info_BidOrder, entry.value));
  }
  if (exchange.ask_orders) {
    for (auto& entry : exchange.ask_orders->orders)
      if (!entry.value->removed)
        put(objects, OBJECT_TYPE::ORDER, entry.value->id, order_lead + record_text(&type_info_AskOrder, entry.value));
  }
  // A client keeps the newest trades of the exchange, across its books, by id.
  std::vector<const Transaction*> fills;
  for (s32 i = 0; i < EXCHANGE_TRADEABLE_KIND_COUNT; i++) {
    const OrderBook* book = orderbook_set_get(&exchange.books, item_type_to_index(exchange_tradeable_kind_at(i)));
    if (book)
      for (const Transaction& fill : book->fillbook) fills.push_back(&fill);
  }
  std::sort(fills.begin(), fills.end(), [](const Transaction* a, const Transaction* b) { return a->id < b->id; });
  const size_t first = fills.size() > size_t(EXCHANGE_RECENT_FILLS_MAX) ? fills.size() - EXCHANGE_RECENT_FILLS_MAX : 0;
  const std::string fill_lead = id_text("exchange_id", id) + " " + tile_text("exchange_tile", exchange.block.pos) + " ";
  for (size_t i = first; i < fills.size(); i++)
    put(objects, OBJECT_TYPE::TRANSACTION, fills[i]->id, fill_lead + record_text(&type_info_Transaction, fills[i]));
}

void put_filed_records(Objects& objects, Workshop& workshop) {
  const std::string lead =
      id_text("workshop_id", workshop.block.id) + " " + tile_text("workshop_tile", workshop.block.pos) + " ";
  for (const CraftOrder& order : workshop.orders)
    put(objects, OBJECT_TYPE::CRAFTORDER, order.id, lead + record_text(&type_info_CraftOrder, &order));
}

template <typename Kind>
void put_block(Objects& objects, Kind& block) {
  if (!block_live(block.block)) return;
  put(objects, OBJECT_TYPE::BLOCK, block.block.id, record_text(type_of<Kind>(), &block));
  put_filed_records(objects, block);
}

void put_blocks(Objects& objects, const Watched& watched) {
  for (const Key& key : watched.chunks) {
    Chunk* chunk = get_chunk(make_chunk_key(key.first, key.second));
    if (!chunk) continue;
#define QUORLS_DUMP_BLOCK_KIND(Kind, name) \
  for (Kind & record : chunk->blocks._##name) put_block(objects, record);
    QUORLS_KINDS_BLOCK(QUORLS_DUMP_BLOCK_KIND)
#undef QUORLS_DUMP_BLOCK_KIND
  }
}

void put_entities(Objects& objects, Watched& watched, SimulationUnit& unit) {
#define QUORLS_DUMP_ENTITY_KIND(Kind, name)                                                               \
  for (Kind & record : unit.entities._##name) {                                                           \
    if (!creature_live(record.entity) || !watched.has(world_to_chunk(record.entity.p))) continue;         \
    watched.creatures.insert(u64(record.entity.id));                                                      \
    put(objects, OBJECT_TYPE::ENTITY, u64(record.entity.id), record_text(type_of<Kind>(), &record));      \
  }
  QUORLS_KINDS_ENTITY(QUORLS_DUMP_ENTITY_KIND)
#undef QUORLS_DUMP_ENTITY_KIND
}

// A stack and its slot, one object as on the wire: a carried stack goes with a watched creature,
// any other with the chunk of its slot's tile. A world slot's owner key (the unit's) is sent as 0.
void put_item_stacks(Objects& objects, const Watched& watched, SimulationUnit& unit) {
  for (const ItemStack& stack : unit.item_pool.stacks) {
    if (has_flag(stack.state, ITEM_STATE::DESTROYED)) continue;
    const ItemSlot* slot = get_item_slot(stack.id);
    if (!slot) continue;
    const bool in_view = slot->owner.kind == OWNER_KIND::ENTITY ? watched.creatures.count(slot->owner.key) > 0
                                                                : watched.has(world_tile_chunk(slot->pos));
    if (!in_view) continue;
    ItemSlot sent = *slot;
    if (sent.owner.kind == OWNER_KIND::SIMULATION_UNIT) sent.owner.key = 0;
    put(objects, OBJECT_TYPE::ITEM, stack.id,
        record_text(&type_info_ItemStack, &stack) + " " + record_text(&type_info_ItemSlot, &sent));
  }
}

// A stockpile spanning chunks belongs to the chunk of its start tile.
void put_stockpiles(Objects& objects, const Watched& watched, SimulationUnit& unit) {
  for (auto& entry : unit.stockpiles) {
    const Stockpile& s = entry.value;
    if (!watched.has(world_tile_chunk(s.start))) continue;
    put(objects, OBJECT_TYPE::STOCKPILE, s.id,
        "Stockpile {" + id_text("id", s.id) + " " + id_text("owner_id", s.owner_id) + " " +
            tile_text("start", s.start) + " " + tile_text("end", s.end) + "}");
  }
}

void put_task_subtree(Objects& objects, Task& task) {
  for (task_id child_id : task.children) {
    // Trees are acyclic by construction; a child that went away is skipped with its subtree.
    if (Task* child = get_task(u64(child_id))) put_task_subtree(objects, *child);
  }
  if (task.task_type) put(objects, OBJECT_TYPE::TASK, u64(task.id), record_text(task.task_type, &task));
}

// Every task a known player owns, with its subtree, as a login sends them.
void put_tasks(Objects& objects) {
  if (!task_manager.tasks) return;
  for_each_stored_task(*task_manager.tasks, [&](Task& task) {
    const u64 owner = u64(task.owner_id);
    if (owner != 0 && get_player(owner)) put_task_subtree(objects, task);
  });
}

void put_players(Objects& objects) {
  for (auto& entry : authoritative_players)
    put(objects, OBJECT_TYPE::PLAYER, u64(entry.value.id), record_text(&type_info_Player, &entry.value));
}

}  // namespace replicated_object_dump

std::vector<std::string> server_memory_object_lines() {
  using namespace replicated_object_dump;
  Watched watched = watched_chunks();
  if (watched.chunks.empty()) return {};
  Objects objects;
  put_blocks(objects, watched);
  for_each_simulation_unit([&](SimulationUnit& unit) {
    if (!simulation_unit_runs(unit)) return;
    put_entities(objects, watched, unit);
  });
  for_each_simulation_unit([&](SimulationUnit& unit) {
    if (!simulation_unit_runs(unit)) return;
    put_item_stacks(objects, watched, unit);
    put_stockpiles(objects, watched, unit);
  });
  put_tasks(objects);
  put_players(objects);
  return replicated_object_lines(objects);
}
