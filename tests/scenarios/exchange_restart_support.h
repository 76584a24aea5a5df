#pragma once
// What the exchange restart scenarios compare: an exchange's market as text (levels in price
// order, each level's orders in their queue order, the fill lists), its orders, trades and custody
// stacks in memory beside the stored rows, and the custody rule that a player's reserved holdings
// at an exchange are exactly what backs the player's open orders and pending withdrawals there.
// Each check reads the store through a connection of its own: a forked child must not share its
// parent's.
#include <libpq-fe.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "engine/format.h"
#include "game/block/block_getters.h"
#include "game/item/item_pool.h"
#include "game/model/task_manager.h"
#include "game/model/task_storage.h"
#include "game/simulation/market/exchange_market.h"
#include "targets/server/adapters/exchange/exchange_restore.h"

namespace exchange_restart_support {

constexpr s64 EXCHANGE_OWNER_KIND = 4;  // item_slots.owner_kind of custody slots

// A connection of its own; every query answers the first column of each row.
class Store_Reader {
 public:
  explicit Store_Reader(const std::string& url) : connection_(PQconnectdb(url.c_str())) {}
  ~Store_Reader() { PQfinish(connection_); }
  Store_Reader(const Store_Reader&) = delete;
  Store_Reader& operator=(const Store_Reader&) = delete;

  bool ok() const { return PQstatus(connection_) == CONNECTION_OK; }
  std::string error() const { return PQerrorMessage(connection_); }

  // Empty with `failed` set when the statement fails.
  std::vector<std::string> rows(const std::string& statement) {
    std::vector<std::string> out;
    PGresult* result = PQexec(connection_, statement.c_str());
    if (PQresultStatus(result) != PGRES_TUPLES_OK && PQresultStatus(result) != PGRES_COMMAND_OK) {
      failed = statement + ": " + PQerrorMessage(connection_);
    } else {
      for (int row = 0; row < PQntuples(result); row++) out.emplace_back(PQgetvalue(result, row, 0));
    }
    PQclear(result);
    return out;
  }
  std::string one(const std::string& statement) {
    std::vector<std::string> all = rows(statement);
    return all.empty() ? "" : all.front();
  }

  std::string failed;

 private:
  PGconn* connection_;
};

inline std::string join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

template <typename Level>
std::vector<Level*> levels_of(const auto* side, bool highest_first) {
  std::vector<Level*> levels;
  if (side) {
    for (const auto& entry : side->heap.tree) levels.push_back(entry.level);
  }
  std::sort(levels.begin(), levels.end(),
            [&](Level* a, Level* b) { return highest_first ? a->price > b->price : a->price < b->price; });
  return levels;
}

// One line per price level ("bid Flour price=5 volume=7: id/owner/volume ..."), best first, its
// orders head to tail, then one line per trade of each book's fill list, in list order. The
// books in the fixed tradeable order. Order times are left out.
inline std::string market_text(Exchange* exchange) {
  std::string text;
  for (s32 i = 0; i < EXCHANGE_TRADEABLE_KIND_COUNT; i++) {
    const Type_Info* kind = exchange_tradeable_kind_at(i);
    OrderBook* book = get_orderbook(exchange, item_type_to_index(kind));
    if (!book) continue;
    for (BidLimitLevel* level : levels_of<BidLimitLevel>(book->bidbook, true)) {
      text += tprint("bid % price=% volume=%:", kind->name, level->price, level->volume);
      for (const BidOrder* order = level->head; order; order = order->next) {
        text += tprint(" %/%/%", order->id, order->order.owner_id, order->order.volume);
      }
      text += "\n";
    }
    for (AskLimitLevel* level : levels_of<AskLimitLevel>(book->askbook, false)) {
      text += tprint("ask % price=% volume=%:", kind->name, level->price, level->volume);
      for (const AskOrder* order = level->head; order; order = order->next) {
        text += tprint(" %/%/%", order->id, order->order.owner_id, order->order.volume);
      }
      text += "\n";
    }
    for (s64 t = 0; t < book->fillbook.count; t++) {
      const Transaction& trade = book->fillbook[t];
      text += tprint("fill % id=% price=% volume=% buyer=% seller=%\n", kind->name, trade.id, trade.price, trade.volume,
                     trade.buyer_id, trade.seller_id);
    }
  }
  return text;
}

// The exchange's orders still in the market (not flagged removed), by side and id.
inline std::vector<std::string> memory_order_rows(Exchange* exchange) {
  std::map<std::pair<s32, u64>, std::string> rows;  // bids first
  if (exchange->bid_orders) {
    for (auto& entry : exchange->bid_orders->orders) {
      const BidOrder* o = entry.value;
      if (o->removed) continue;
      rows[{0, o->id}] = tprint("bid id=% owner=% item=% price=% volume=%", o->id, o->order.owner_id,
                                    o->order.item_type->name, o->order.price, o->order.volume);
    }
  }
  if (exchange->ask_orders) {
    for (auto& entry : exchange->ask_orders->orders) {
      const AskOrder* o = entry.value;
      if (o->removed) continue;
      rows[{1, o->id}] = tprint("ask id=% owner=% item=% price=% volume=%", o->id, o->order.owner_id,
                                    o->order.item_type->name, o->order.price, o->order.volume);
    }
  }
  std::vector<std::string> out;
  for (auto& [key, line] : rows) out.push_back(line);
  return out;
}

inline std::vector<std::string> stored_order_rows(Store_Reader& store, u64 exchange_id) {
  return store.rows(tprint(
      "SELECT side || ' id=' || o.id || ' owner=' || o.owner_id || ' item=' || t.name || ' price=' || o.price || "
      "' volume=' || o.volume FROM (SELECT 'bid' AS side, * FROM bid_orders UNION ALL SELECT 'ask', * FROM ask_orders) o "
      "JOIN item_types t ON t.id = o.item_type WHERE o.exchange_id = % ORDER BY side = 'ask', o.id",
      exchange_id));
}

// Every book's fill list, books by kind name, each list in its order.
inline std::vector<std::string> memory_trade_rows(Exchange* exchange) {
  std::map<std::string, std::vector<std::string>> by_kind;
  for (s32 i = 0; i < EXCHANGE_TRADEABLE_KIND_COUNT; i++) {
    const Type_Info* kind = exchange_tradeable_kind_at(i);
    OrderBook* book = get_orderbook(exchange, item_type_to_index(kind));
    if (!book) continue;
    for (s64 t = 0; t < book->fillbook.count; t++) {
      const Transaction& trade = book->fillbook[t];
      by_kind[kind->name].push_back(tprint("fill % id=% price=% volume=% buyer=% seller=%", kind->name, trade.id,
                                           trade.price, trade.volume, trade.buyer_id, trade.seller_id));
    }
  }
  std::vector<std::string> out;
  for (auto& [kind, lines] : by_kind) out.insert(out.end(), lines.begin(), lines.end());
  return out;
}

// The newest stored trades of each kind (as many as a restored book keeps), oldest first.
inline std::vector<std::string> stored_trade_rows(Store_Reader& store, u64 exchange_id) {
  return store.rows(tprint(
      "SELECT 'fill ' || name || ' id=' || id || ' price=' || price || ' volume=' || volume || ' buyer=' || buyer || "
      "' seller=' || seller FROM (SELECT x.*, t.name, row_number() OVER (PARTITION BY x.item_type ORDER BY x.created "
      "DESC, x.id DESC) AS newest FROM transactions x JOIN item_types t ON t.id = x.item_type WHERE x.exchange_id = %) r "
      "WHERE newest <= % ORDER BY name COLLATE \"C\", created, id",
      exchange_id, RESTORED_FILL_LIST_LIMIT));
}

// Live custody stacks (not DESTROYED) by id.
inline std::vector<std::string> memory_custody_rows(Exchange* exchange) {
  std::map<u64, std::string> rows;
  for (const ItemSlot& slot : exchange->item_slots.slots) {
    const ItemStack* stack = slot_get_stack(&slot);
    if (!stack || has_flag(stack->state, ITEM_STATE::DESTROYED)) continue;
    rows[stack->id] = tprint("stack id=% owner=% item=% count=% state=%", stack->id, stack->owner_id,
                             stack->item_type->name, stack->count, static_cast<u32>(stack->state));
  }
  std::vector<std::string> out;
  for (auto& [id, line] : rows) out.push_back(line);
  return out;
}

inline std::vector<std::string> stored_custody_rows(Store_Reader& store, u64 exchange_id) {
  return store.rows(tprint(
      "SELECT 'stack id=' || s.id || ' owner=' || s.owner_id || ' item=' || t.name || ' count=' || s.count || "
      "' state=' || s.state FROM item_stacks s JOIN item_slots slot ON slot.stack_id = s.id JOIN item_types t ON "
      "t.id = s.item_type WHERE slot.owner_kind = % AND slot.owner_key = % AND s.state & 1 = 0 ORDER BY s.id",
      EXCHANGE_OWNER_KIND, exchange_id));
}

// "owner kind" -> amount, zeros dropped.
using Amounts = std::map<std::string, s64>;

inline void add_amount(Amounts& amounts, u64 owner, const std::string& kind, s64 amount) {
  s64& slot = amounts[tprint("owner=% %", owner, kind)];
  slot += amount;
}
inline Amounts without_zeros(Amounts amounts) {
  std::erase_if(amounts, [](const auto& entry) { return entry.second == 0; });
  return amounts;
}
inline std::string amounts_text(const Amounts& amounts) {
  std::string text;
  for (const auto& [key, amount] : amounts) text += tprint("  % %\n", key, amount);
  return text.empty() ? "  (none)\n" : text;
}

struct Custody_Balance {
  Amounts reserved;  // RESERVED, not DESTROYED custody stacks
  Amounts backing;   // bids' price x volume in Gold, asks' volume, pending withdrawals
};

inline bool pending(const Task& task) {
  return task.state != TASK_STATE::COMPLETED && task.state != TASK_STATE::CANCELLED;
}

inline Custody_Balance memory_custody_balance(Exchange* exchange) {
  Custody_Balance balance;
  for (const ItemSlot& slot : exchange->item_slots.slots) {
    const ItemStack* stack = slot_get_stack(&slot);
    if (!stack || has_flag(stack->state, ITEM_STATE::DESTROYED) || !has_flag(stack->state, ITEM_STATE::RESERVED)) continue;
    add_amount(balance.reserved, stack->owner_id, stack->item_type->name, stack->count);
  }
  if (exchange->bid_orders) {
    for (auto& entry : exchange->bid_orders->orders) {
      const BidOrder* o = entry.value;
      if (!o->removed) add_amount(balance.backing, o->order.owner_id, "Gold", o->order.price * o->order.volume);
    }
  }
  if (exchange->ask_orders) {
    for (auto& entry : exchange->ask_orders->orders) {
      const AskOrder* o = entry.value;
      if (!o->removed) {
        add_amount(balance.backing, o->order.owner_id, o->order.item_type->name, o->order.volume);
      }
    }
  }
  if (task_manager.tasks) {
    for_each_stored_task(*task_manager.tasks, [&](Task& task) {
      const ExchangeWithdrawTask* withdraw = task_as<ExchangeWithdrawTask>(&task);
      if (!withdraw || !pending(task) || static_cast<u64>(withdraw->exchangeid) != exchange->block.id) return;
      add_amount(balance.backing, static_cast<u64>(task.owner_id), std::string(withdraw->item_type_name.view()),
                 withdraw->amount);
    });
  }
  balance.reserved = without_zeros(balance.reserved);
  balance.backing = without_zeros(balance.backing);
  return balance;
}

// The same from the stored rows: custody stacks, order rows and the rows of withdrawal tasks that
// are neither completed nor cancelled.
inline Custody_Balance stored_custody_balance(Store_Reader& store, u64 exchange_id) {
  auto amounts = [&](const std::string& statement) {
    Amounts out;
    for (const std::string& row : store.rows(statement)) {
      const size_t space = row.rfind(' ');
      out[row.substr(0, space)] += std::stoll(row.substr(space + 1));
    }
    return without_zeros(out);
  };
  Custody_Balance balance;
  balance.reserved = amounts(tprint(
      "SELECT 'owner=' || s.owner_id || ' ' || t.name || ' ' || sum(s.count) FROM item_stacks s JOIN item_slots slot "
      "ON slot.stack_id = s.id JOIN item_types t ON t.id = s.item_type WHERE slot.owner_kind = % AND slot.owner_key = % "
      "AND s.state & 2 <> 0 AND s.state & 1 = 0 GROUP BY s.owner_id, t.name",
      EXCHANGE_OWNER_KIND, exchange_id));
  balance.backing = amounts(tprint(
      "SELECT 'owner=' || owner_id || ' Gold ' || sum(price * volume) FROM bid_orders WHERE exchange_id = % GROUP BY "
      "owner_id UNION ALL SELECT 'owner=' || a.owner_id || ' ' || t.name || ' ' || sum(a.volume) FROM ask_orders a "
      "JOIN item_types t ON t.id = a.item_type WHERE a.exchange_id = % GROUP BY a.owner_id, t.name UNION ALL "
      "SELECT 'owner=' || k.owner_id || ' ' || (k.data->>'item_type_name') || ' ' || sum((k.data->>'amount')::int8) "
      "FROM tasks k JOIN task_types y ON y.id = k.task_type WHERE y.name = 'ExchangeWithdrawTask' AND k.state NOT IN "
      "(%, %) AND (k.data->>'exchangeid')::int8 = % GROUP BY k.owner_id, k.data->>'item_type_name'",
      exchange_id, exchange_id, static_cast<s64>(TASK_STATE::COMPLETED), static_cast<s64>(TASK_STATE::CANCELLED),
      exchange_id));
  return balance;
}

// Everything the store and memory must agree on for one exchange after a restart: its orders,
// its fill lists and its custody stacks row for row, and the custody rule on memory and on the
// stored rows. One message per disagreement; none when all holds.
inline std::vector<std::string> market_store_mismatches(Exchange* exchange, Store_Reader& store) {
  std::vector<std::string> problems;
  const u64 id = exchange->block.id;
  auto compare = [&](const char* what, const std::vector<std::string>& memory, const std::vector<std::string>& stored) {
    if (memory != stored) {
      problems.push_back(tprint("exchange % %: memory\n%stored rows\n%", id, what, join(memory), join(stored)));
    }
  };
  compare("orders", memory_order_rows(exchange), stored_order_rows(store, id));
  compare("fill lists", memory_trade_rows(exchange), stored_trade_rows(store, id));
  compare("custody stacks", memory_custody_rows(exchange), stored_custody_rows(store, id));
  const Custody_Balance memory = memory_custody_balance(exchange);
  if (memory.reserved != memory.backing) {
    problems.push_back(tprint("exchange % in memory: reserved custody\n%what orders and withdrawals back\n%", id,
                              amounts_text(memory.reserved), amounts_text(memory.backing)));
  }
  const Custody_Balance stored = stored_custody_balance(store, id);
  if (stored.reserved != stored.backing) {
    const std::vector<std::string> withdrawals = store.rows(tprint(
        "SELECT k.id || ' owner=' || k.owner_id || ' state=' || k.state || ' revision=' || k.revision || ' ' || "
        "k.data::text FROM tasks k JOIN task_types y ON y.id = k.task_type WHERE y.name = 'ExchangeWithdrawTask' "
        "AND (k.data->>'exchangeid')::int8 = % ORDER BY k.id",
        id));
    problems.push_back(tprint("exchange % in the stored rows: reserved custody\n%what orders and withdrawals back\n%"
                              "withdrawal task rows\n%order rows\n%custody rows\n%",
                              id, amounts_text(stored.reserved), amounts_text(stored.backing), join(withdrawals),
                              join(stored_order_rows(store, id)), join(stored_custody_rows(store, id))));
  }
  if (!store.failed.empty()) problems.push_back("store read failed: " + store.failed);
  return problems;
}

}  // namespace exchange_restart_support
