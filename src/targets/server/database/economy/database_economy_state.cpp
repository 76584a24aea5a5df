// The economy's durable state (see database_economy_state.h). Main thread only.
#include "targets/server/database/economy/database_economy_state.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/format.h"
#include "engine/log/log.h"
#include "game/simulation/market/economy_closed_days.h"
#include "game/simulation/market/economy_production.h"
#include "game/simulation/market/economy_runtime.h"
#include "game/simulation/market/economy_wealth.h"
#include "game/simulation/simulation_tick.h"
#include "targets/server/database/postgres_backend/database_kind_registry.h"
#include "targets/server/database/postgres_backend/database_params.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/postgres_backend/database_round_trip.h"
#include "targets/server/database/postgres_backend/database_row_batch.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/database/topology/database_node_authority.h"

namespace {

// The seeding writer: this node with a live lease, and the control node, or (before any node is
// ready) the warming node with the lowest prefix. Locked so a lease change of the same node waits.
constexpr std::string_view WRITER_FENCE = R"SQL(writer AS (
  SELECT self.node_id FROM game_nodes self
  WHERE self.node_id = $1 AND self.lease_token = $2 AND self.lease_expires_at > clock_timestamp()
    AND ((self.simulation_ready AND NOT EXISTS (
           SELECT 1 FROM game_nodes o WHERE o.lease_token <> 0 AND o.lease_expires_at > clock_timestamp()
             AND o.simulation_ready AND o.id_prefix < self.id_prefix))
      OR (NOT self.simulation_ready AND NOT EXISTS (
           SELECT 1 FROM game_nodes o WHERE o.lease_token <> 0 AND o.lease_expires_at > clock_timestamp()
             AND o.simulation_ready)
         AND NOT EXISTS (
           SELECT 1 FROM game_nodes o WHERE o.lease_token <> 0 AND o.lease_expires_at > clock_timestamp()
             AND NOT o.simulation_ready AND o.id_prefix < self.id_prefix)))
  FOR UPDATE OF self
))SQL";

// The ready control node with a live lease.
constexpr std::string_view LIVE_CONTROL_FENCE = R"SQL(live_control AS (
  SELECT g.node_id FROM game_nodes g
  WHERE g.node_id = $1 AND g.lease_token = $2 AND g.simulation_ready AND g.lease_expires_at > clock_timestamp()
    AND NOT EXISTS (SELECT 1 FROM game_nodes o WHERE o.lease_token <> 0 AND o.lease_expires_at > clock_timestamp()
                      AND o.simulation_ready AND o.id_prefix < g.id_prefix)
))SQL";

// Game seconds printed so that the float8 column reads back the same 64-bit value.
std::string seconds_text(f64 seconds) {
  // Seventeen significant digits identify a double exactly: 0.1 becomes
  // (0.10000000000000001)::float8. The parentheses keep a minus sign inside the cast, which
  // otherwise binds tighter.
  char buffer[40];
  s32 n = std::snprintf(buffer, sizeof buffer, "%.17g", seconds);
  return tprint("(%)::float8", std::string_view(buffer, static_cast<size_t>(n)));
}

// Flags enter the SQL text as 1 or 0 and become booleans there through (% <> 0).
s64 as_number(bool value) { return value ? 1 : 0; }

// The enum's numeric value is what the tables store, so renumbering an enumerator changes the
// meaning of rows already written.
template <typename E>
s64 enum_number(E value) {
  return static_cast<s64>(value);
}

// $1 node id (text), $2 lease token (int8).
struct Fence_Params {
  Db_Params<6> params;
  Fence_Params(std::string_view node_id, u64 lease_token) {
    params.text(node_id, DB_OID_TEXT);
    params.u64_as_int8(lease_token);
  }
};

// result_format 0 asks for text and 1 for binary; the caller must then use the matching parser on
// the cells.
PGresult* exec(DatabaseState& db, std::string_view statement, const Db_Params<6>& p, s32 result_format) {
  return db_pq_exec_params(db, statement, p.count, p.types, p.values, p.lengths, p.formats, result_format);
}

// Accepts only text that is a number to its last character. The value is returned either way, and
// *ok tells whether it counts.
f64 parse_f64(std::string_view text, bool* ok) {
  std::string copy(text);
  char* end = nullptr;
  f64 value = std::strtod(copy.c_str(), &end);
  *ok = !copy.empty() && end == copy.c_str() + copy.size();
  return value;
}

bool all_present(const PGresult* result, s32 row, s32 columns) {
  for (s32 c = 0; c < columns; c++) {
    if (PQgetisnull(result, row, c)) return false;
  }
  return true;
}

// Drops the ok flag of the parse. Where an unreadable or NULL column must stop the load, use
// db_economy_s64 and test ok.
s64 cell(const PGresult* result, s32 row, const char* column) { return db_economy_s64(result, row, column).value; }

struct Stored_State {
  // World clock at the moment the row was first seeded. load_open_day_events leaves out events
  // created before it.
  f64 epoch = 0;
  s64 open_day = 0;
  s64 first_day = 0;
  // True when the first day had already begun at the epoch, so that its figures cover only a part
  // of it.
  bool partial = false;
};

// Steps 3 and 4 of the load: the stored row, seeded first when there is none and this node is
// the writer.
bool seed_or_read_state(DatabaseState& db, std::string_view node_id, u64 lease_token, Stored_State* out) {
  const f64 t = game_simulation.world_clock.elapsed_game_seconds;
  // A clock at or below zero belongs to day 1, since days count from 1.
  s64 open_day = t <= 0 ? 1 : economy_day_from_created(t);
  // Compares the start of the open day with the clock. On day 3 two full days have passed, so the
  // day starts at 2 * ECONOMY_SECONDS_PER_DAY and any later clock makes it partial. At clock 0 the
  // test is 0 < 0, so day 1 is whole.
  bool partial = static_cast<f64>(open_day - 1) * ECONOMY_SECONDS_PER_DAY < t;
  // One statement covers both cases. Without a row the INSERT supplies it through RETURNING,
  // because the second SELECT still sees the table as it was before the insert. With a row the
  // INSERT does nothing and the second SELECT finds it, whoever the caller is.
  std::string statement = tprint(
      "WITH %, seeded AS (INSERT INTO economy_state (id, accounting_epoch, open_day, config_version, first_day, "
      "first_day_partial) SELECT 1, %, %, %, %, % FROM writer ON CONFLICT (id) DO NOTHING "
      "RETURNING accounting_epoch, open_day, first_day, first_day_partial) "
      "SELECT accounting_epoch, open_day, first_day, first_day_partial FROM seeded UNION ALL "
      "SELECT accounting_epoch, open_day, first_day, first_day_partial FROM economy_state WHERE id = 1 LIMIT 1",
      WRITER_FENCE, seconds_text(t), open_day, economy_runtime.config_version, open_day, partial ? "true" : "false");
  Fence_Params fence(node_id, lease_token);
  PGresult* result = exec(db, statement, fence.params, 0);
  Db_Check check = db_result_ok(result, PGRES_TUPLES_OK, "seed/read", "economy_state");
  // No row means that nothing was stored and this node may not seed it; the load then fails.
  bool ok = check.ok && PQntuples(result) == 1;
  if (ok) {
    s32 epoch_column = PQfnumber(result, "accounting_epoch");
    ok = epoch_column >= 0 && !PQgetisnull(result, 0, epoch_column);
    // Overwrites ok, which is still true at this point; the integer columns are combined with it
    // below.
    if (ok) out->epoch = parse_f64(db_text_value(result, 0, epoch_column), &ok);
    Db_Economy_S64 open = db_economy_s64(result, 0, "open_day");
    Db_Economy_S64 first = db_economy_s64(result, 0, "first_day");
    // The fields of *out are filled even when this is false, so the caller may use them only on
    // success.
    ok = ok && open.ok && first.ok;
    out->open_day = open.value;
    out->first_day = first.value;
    out->partial = db_economy_bool(result, 0, "first_day_partial");
  }
  PQclear(result);
  return ok;
}

// Step 5: rows that are missing are added; rows that exist keep the prices of the first seed.
bool seed_base_prices(DatabaseState& db, std::string_view node_id, u64 lease_token) {
  // Each item is a statement of its own, so a failure can leave some rows behind. The next start
  // skips those through ON CONFLICT and goes on with the rest.
  for (const EconomyItemConfig& config : economy_runtime.configs) {
    s64 kind_id = db_item_type_id(db, config.item_type);
    // Id 0 means the registry does not know the item, and a price cannot be stored without an id.
    if (kind_id == 0) {
      log_error(DB, "Economy base price has no item registry id: %", db_item_type_name(config.item_type));
      return false;
    }
    // The row is selected from writer, so on a node that may not seed, the statement succeeds and
    // inserts nothing. Whether the table is complete is decided by the row count in
    // read_frozen_prices.
    std::string statement = tprint(
        "WITH % INSERT INTO economy_base_prices (item_type, price) SELECT %, % FROM writer "
        "ON CONFLICT (item_type) DO NOTHING",
        WRITER_FENCE, kind_id, config.base_price);
    Fence_Params fence(node_id, lease_token);
    PGresult* result = exec(db, statement, fence.params, 0);
    // Without RETURNING the INSERT answers no rows, hence PGRES_COMMAND_OK.
    bool ok = db_result_ok(result, PGRES_COMMAND_OK, "insert", "economy_base_prices").ok;
    PQclear(result);
    if (!ok) return false;
  }
  return true;
}

// Step 6: the frozen real price basis, with the current volume and depth thresholds.
bool read_frozen_prices(DatabaseState& db, Array<EconomyItemConfig>* frozen) {
  PGresult* result =
      db_economy_query(db, "SELECT item_type, price FROM economy_base_prices ORDER BY item_type", "economy_base_prices");
  if (!result) return false;
  s32 rows = PQntuples(result);
  bool ok = true;
  // Stops at the first bad row, but falls through to the shared PQclear below. Entries added by
  // then stay in *frozen, which the caller frees.
  for (s32 row = 0; row < rows && ok; row++) {
    Db_Economy_S64 kind_id = db_economy_s64(result, row, "item_type");
    Db_Economy_S64 price = db_economy_s64(result, row, "price");
    Db_Kind kind = db_item_type_from_id(db, kind_id.value);
    // Refuses an id that maps to no item kind, since a price without its item would leave a hole
    // in the basis.
    ok = kind_id.ok && price.ok && kind != db_no_kind() && kind != nullptr;
    if (!ok) break;
    // The price comes from the table and not from the current configuration, so a configured price
    // that changed later has no effect on an existing world. An item that is no longer configured
    // keeps zero for both thresholds.
    EconomyItemConfig entry{kind, price.value, 0, 0};
    for (const EconomyItemConfig& config : economy_runtime.configs) {
      if (config.item_type != kind) continue;
      entry.minimum_daily_volume = config.minimum_daily_volume;
      entry.minimum_quote_depth = config.minimum_quote_depth;
    }
    array_add(*frozen, entry);
  }
  PQclear(result);
  if (!ok) return false;
  // Catches missing and surplus rows alike. It is also where a node that could not seed stops when
  // no other node has filled the table.
  if (rows != DB_ECONOMY_FROZEN_PRICE_ROWS) {
    log_error(DB, "Frozen economic price basis is incomplete: rows=% expected=%", rows, DB_ECONOMY_FROZEN_PRICE_ROWS);
    return false;
  }
  return true;
}

// Puts the prices of closed days back into the runtime, oldest day first.
bool load_final_prices(DatabaseState& db) {
  PGresult* result = db_economy_query(
      db,
      "SELECT game_day, item_type, price, source, eligible_volume, quote_depth, confidence FROM daily_item_prices "
      "ORDER BY game_day, item_type",
      "daily_item_prices");
  if (!result) return false;
  for (s32 row = 0, rows = PQntuples(result); row < rows; row++) {
    // 7 is the number of columns selected above and must follow any change to that list. A row
    // with a NULL cell is left out and the load goes on.
    if (!all_present(result, row, 7)) continue;
    EconomicItemPrice price{};
    price.item_type = db_item_type_from_id(db, cell(result, row, "item_type"));
    price.price = cell(result, row, "price");
    price.source = static_cast<ECONOMIC_PRICE_SOURCE>(cell(result, row, "source"));
    price.eligible_volume = cell(result, row, "eligible_volume");
    price.quote_depth = cell(result, row, "quote_depth");
    price.confidence = static_cast<ECONOMIC_CONFIDENCE>(cell(result, row, "confidence"));
    price.game_day = cell(result, row, "game_day");
    // The status is not stored: rows reach this table only when a day is closed, so they are final
    // by definition.
    price.status = ECONOMIC_PRICE_STATUS::FINAL;
    economy_store_final_price(price);
  }
  PQclear(result);
  return true;
}

// Restores one record per closed day: output, inputs, and the world's wealth and gold. Such rows
// are written by day_close_statement in the same statement that advances the open day.
bool load_daily_records(DatabaseState& db) {
  PGresult* result = db_economy_query(
      db,
      "SELECT game_day, nominal_output, nominal_inputs, nominal_value_added, real_output, real_inputs, "
      "real_value_added, event_count, gdp_valid, partial, world_wealth, gold_supply, wealth_valid FROM daily_economy "
      "ORDER BY game_day",
      "daily_economy");
  if (!result) return false;
  for (s32 row = 0, rows = PQntuples(result); row < rows; row++) {
    EconomicDailyRecord record{};
    EconomicGDP& gdp = record.gdp;
    gdp.game_day = cell(result, row, "game_day");
    gdp.nominal_output = cell(result, row, "nominal_output");
    gdp.nominal_inputs = cell(result, row, "nominal_inputs");
    gdp.nominal_value_added = cell(result, row, "nominal_value_added");
    gdp.real_output = cell(result, row, "real_output");
    gdp.real_inputs = cell(result, row, "real_inputs");
    gdp.real_value_added = cell(result, row, "real_value_added");
    gdp.event_count = cell(result, row, "event_count");
    gdp.valid = db_economy_bool(result, row, "gdp_valid");
    gdp.partial = db_economy_bool(result, row, "partial");
    gdp.status = ECONOMIC_PRICE_STATUS::FINAL;
    record.world_wealth = cell(result, row, "world_wealth");
    record.gold_supply = cell(result, row, "gold_supply");
    record.wealth_valid = db_economy_bool(result, row, "wealth_valid");
    economy_store_daily_record(record);
  }
  PQclear(result);
  return true;
}

// Rebuilds one snapshot per day and player from joined rows. The ORDER BY keeps rows of one
// snapshot together, so a change of day or player marks its end. The LEFT JOIN keeps players
// without item lines. With two lines for A and none for B, rows 1 and 2 fill A, row 3 stores A and
// opens B, and the end of the loop stores B.
bool load_daily_player_wealth(DatabaseState& db) {
  PGresult* result = db_economy_query(
      db,
      "SELECT w.game_day, w.player_id, w.gold, w.non_gold_value, w.total, w.valid, i.item_type, i.quantity, "
      "i.unit_price, i.value, i.price_source FROM daily_player_wealth w LEFT JOIN daily_player_wealth_items i "
      "ON i.game_day = w.game_day AND i.player_id = w.player_id ORDER BY w.game_day, w.player_id, i.item_type",
      "daily_player_wealth");
  if (!result) return false;
  EconomicWealthSnapshot snapshot{};
  bool open = false;
  // Stores the snapshot if one is open, then releases its lines, so the next one starts without
  // them.
  auto finish = [&] {
    if (open) economy_store_daily_player_wealth(snapshot.game_day, snapshot);
    economy_deinit_wealth(&snapshot);
    open = false;
  };
  const s32 item_column = PQfnumber(result, "item_type");
  for (s32 row = 0, rows = PQntuples(result); row < rows; row++) {
    s64 day = cell(result, row, "game_day");
    s64 player = cell(result, row, "player_id");
    if (open && (day != snapshot.game_day || player != static_cast<s64>(snapshot.owner_id))) finish();
    if (!open) {
      // Set for each new snapshot, because finish() has released the one before.
      snapshot.lines.allocator = heap_allocator();
      snapshot.owner_id = static_cast<decltype(snapshot.owner_id)>(player);
      snapshot.game_day = day;
      snapshot.gold = cell(result, row, "gold");
      snapshot.non_gold_value = cell(result, row, "non_gold_value");
      snapshot.total = cell(result, row, "total");
      snapshot.valid = db_economy_bool(result, row, "valid");
      snapshot.status = ECONOMIC_PRICE_STATUS::FINAL;
      open = true;
    }
    // NULL here comes from the LEFT JOIN: the player has a wealth row for the day but no item
    // lines.
    if (item_column < 0 || PQgetisnull(result, row, item_column)) continue;
    EconomicWealthLine line{};
    line.item_type = db_item_type_from_id(db, cell(result, row, "item_type"));
    line.quantity = cell(result, row, "quantity");
    line.unit_price = cell(result, row, "unit_price");
    line.value = cell(result, row, "value");
    line.price_source = static_cast<ECONOMIC_PRICE_SOURCE>(cell(result, row, "price_source"));
    array_add(snapshot.lines, line);
  }
  // The last snapshot has no following row to end it. With an empty result this stores nothing.
  finish();
  PQclear(result);
  return true;
}

// Feeds every item stack to the runtime. *count is what the runtime holds afterwards, not the
// number of rows read.
bool load_holdings(DatabaseState& db, s64* count) {
  PGresult* result =
      db_economy_query(db, "SELECT id, owner_id, item_type, count, state FROM item_stacks ORDER BY id", "item_stacks");
  if (!result) return false;
  for (s32 row = 0, rows = PQntuples(result); row < rows; row++) {
    EconomyHolding holding{};
    holding.id = static_cast<u64>(cell(result, row, "id"));
    holding.owner_id = static_cast<u64>(cell(result, row, "owner_id"));
    holding.item_type = db_item_type_from_id(db, cell(result, row, "item_type"));
    holding.count = cell(result, row, "count");
    holding.state = static_cast<ITEM_STATE>(cell(result, row, "state"));
    economy_seed_holding(holding);
  }
  PQclear(result);
  *count = economy_runtime.holdings.count();
  return true;
}

// Replays the events of the open day alone; closed days come back as finished records. The inner
// join returns one row per line, so an event without lines does not appear, and the ORDER BY keeps
// the lines of an event together and in order.
bool load_open_day_events(DatabaseState& db, s64 open_day, f64 epoch, s64* count) {
  std::string statement = tprint(
      "SELECT e.id, e.producer_id, e.game_created, e.location_x, e.location_y, e.kind, e.source_id, l.line_index, "
      "l.direction, l.item_type, l.quantity FROM economic_production_events e JOIN economic_production_lines l "
      "ON l.event_id = e.id WHERE e.game_day = % AND e.game_created >= % ORDER BY e.game_created, e.id, l.line_index",
      open_day, seconds_text(epoch));
  PGresult* result = db_economy_query(db, statement, "economic_production_events");
  if (!result) return false;
  EconomicProductionEvent event{};
  bool open = false;
  // Counts only the events that the runtime accepts, so *count can be lower than the number
  // stored.
  auto finish = [&] {
    if (open && economy_accept_production_event(event, false)) ++*count;
    open = false;
  };
  const s32 created_column = PQfnumber(result, "game_created");
  for (s32 row = 0, rows = PQntuples(result); row < rows; row++) {
    u64 id = static_cast<u64>(cell(result, row, "id"));
    // A new id ends the event being gathered, which must be handed over before its variable is
    // reused.
    if (open && id != event.id) finish();
    if (!open) {
      // Clears the whole event, above all line_count, so lines of the previous event do not carry
      // over.
      event = EconomicProductionEvent{};
      event.id = id;
      event.producer_id = static_cast<u64>(cell(result, row, "producer_id"));
      bool parsed = false;
      event.game_created = parse_f64(db_text_value(result, row, created_column), &parsed);
      event.location = vec2l{cell(result, row, "location_x"), cell(result, row, "location_y")};
      event.kind = static_cast<ECONOMIC_PRODUCTION_KIND>(cell(result, row, "kind"));
      event.source_id = static_cast<u64>(cell(result, row, "source_id"));
      open = true;
    }
    Db_Kind kind = db_item_type_from_id(db, cell(result, row, "item_type"));
    s64 quantity = cell(result, row, "quantity");
    // Drops the single line and not the event. The last test keeps line_count inside the fixed
    // array of lines.
    if (kind == db_no_kind() || kind == nullptr || quantity <= 0 || event.line_count >= MAX_ECONOMIC_EVENT_LINES) {
      continue;
    }
    // Lines are packed from index 0, so after a dropped line their positions differ from the
    // stored line_index.
    EconomicProductionLine& line = event.lines[event.line_count++];
    line.item_type = kind;
    line.quantity = quantity;
    line.direction = static_cast<ECONOMIC_FLOW_DIRECTION>(cell(result, row, "direction"));
  }
  // Hands over the last event, which no later row would end.
  finish();
  PQclear(result);
  return true;
}

// Steps 13 and 14: resting orders and trades from the handle's caches.
void project_cached_exchange_state(const DatabaseState& db) {
  // The last member tells the two sides apart: true for a bid, false for an ask.
  for (const Cached_Bid_Order& cached : db.bid_orders) {
    const BidOrder& o = cached.order;
    economy_project_quote({cached.exchange_id, o.id, o.order.owner_id, o.order.item_type, o.order.price, o.order.volume, true});
  }
  for (const Cached_Ask_Order& cached : db.ask_orders) {
    const AskOrder& o = cached.order;
    economy_project_quote(
        {cached.exchange_id, o.id, o.order.owner_id, o.order.item_type, o.order.price, o.order.volume, false});
  }
  for (const Cached_Transaction& cached : db.transactions) {
    // Cache entries with id 0 hold no transaction and are passed over.
    if (cached.transaction.id != 0) economy_project_transaction(cached.exchange_id, cached.transaction);
  }
}

// The VALUES rows and CTEs of one closed day's statement.
std::string day_close_statement(DatabaseState& db, s64 game_day, s64 next_open_day, const EconomicDailyRecord& record) {
  // Builds a single statement, so the day's prices, record, wealth and the new open day are stored
  // together or not at all. Each part selects from live_control or from the part before it, so a
  // node that has lost control writes nothing.
  std::string sql = tprint("WITH %, price_rows(game_day,item_type,price,source,eligible_volume,quote_depth,confidence) "
                           "AS (VALUES ",
                           LIVE_CONTROL_FENCE);
  bool first = true;
  for (const EconomicItemPrice& p : economy_runtime.final_prices) {
    // The runtime keeps prices of several days. The caller has checked that this day has its full
    // set, so VALUES does not end up empty, which SQL would reject.
    if (p.game_day != game_day) continue;
    tprint_append(sql, "%(%,%,%,%,%,%,%)", first ? "" : ",", p.game_day, db_item_type_id(db, p.item_type), p.price,
                  enum_number(p.source), p.eligible_volume, p.quote_depth, enum_number(p.confidence));
    first = false;
  }
  const EconomicGDP& gdp = record.gdp;
  // The price rows may conflict silently because no later part reads them. The day row instead
  // does an update without effect, since DO NOTHING returns no row on a conflict. Closing a day
  // that is already stored can thus still reach the last step, and its stored figures stay as they
  // are.
  tprint_append(sql,
                "), saved_prices AS (INSERT INTO daily_item_prices "
                "(game_day,item_type,price,source,eligible_volume,quote_depth,confidence) "
                "SELECT p.game_day,p.item_type,p.price,p.source,p.eligible_volume,p.quote_depth,p.confidence "
                "FROM price_rows p, live_control ON CONFLICT (game_day,item_type) DO NOTHING RETURNING game_day), "
                "saved_day AS (INSERT INTO daily_economy (game_day,nominal_output,nominal_inputs,nominal_value_added,"
                "real_output,real_inputs,real_value_added,event_count,gdp_valid,partial,world_wealth,gold_supply,"
                "wealth_valid) SELECT %,%,%,%,%,%,%,%,(% <> 0),(% <> 0),%,%,(% <> 0) FROM live_control "
                "ON CONFLICT (game_day) DO UPDATE SET game_day = EXCLUDED.game_day RETURNING game_day)",
                game_day, gdp.nominal_output, gdp.nominal_inputs, gdp.nominal_value_added, gdp.real_output,
                gdp.real_inputs, gdp.real_value_added, gdp.event_count, as_number(gdp.valid), as_number(gdp.partial),
                record.world_wealth, record.gold_supply, as_number(record.wealth_valid));

  // Counted first because SQL has no empty VALUES list: without entries or lines the part
  // concerned is left out of the statement.
  s64 entries = 0, lines = 0;
  for (const EconomicDailyPlayerWealth& entry : economy_runtime.daily_player_wealth) {
    if (entry.game_day != game_day) continue;
    entries++;
    lines += entry.wealth.lines.count;
  }
  if (entries > 0) {
    sql += ", wealth_rows(game_day,player_id,gold,non_gold_value,total,valid) AS (VALUES ";
    first = true;
    for (const EconomicDailyPlayerWealth& entry : economy_runtime.daily_player_wealth) {
      if (entry.game_day != game_day) continue;
      const EconomicWealthSnapshot& w = entry.wealth;
      tprint_append(sql, "%(%,%,%,%,%,(% <> 0))", first ? "" : ",", game_day, static_cast<u64>(w.owner_id), w.gold,
                    w.non_gold_value, w.total, as_number(w.valid));
      first = false;
    }
    // Joined to the rows returned by saved_day and not to its table, because parts of one
    // statement do not see each other's writes. The update without effect again returns existing
    // rows, which the item lines need.
    sql += "), saved_wealth AS (INSERT INTO daily_player_wealth (game_day,player_id,gold,non_gold_value,total,valid) "
           "SELECT w.game_day,w.player_id,w.gold,w.non_gold_value,w.total,w.valid FROM wealth_rows w "
           "JOIN saved_day d ON d.game_day = w.game_day ON CONFLICT (game_day,player_id) "
           "DO UPDATE SET game_day = EXCLUDED.game_day RETURNING game_day,player_id)";
  }
  if (entries > 0 && lines > 0) {
    sql += ", wealth_item_rows(game_day,player_id,item_type,quantity,unit_price,value,price_source) AS (VALUES ";
    first = true;
    for (const EconomicDailyPlayerWealth& entry : economy_runtime.daily_player_wealth) {
      if (entry.game_day != game_day) continue;
      for (const EconomicWealthLine& line : entry.wealth.lines) {
        tprint_append(sql, "%(%,%,%,%,%,%,%)", first ? "" : ",", game_day, static_cast<u64>(entry.wealth.owner_id),
                      db_item_type_id(db, line.item_type), line.quantity, line.unit_price, line.value,
                      enum_number(line.price_source));
        first = false;
      }
    }
    // Lines go in only for players returned by saved_wealth. Nothing reads the result of this
    // part; PostgreSQL runs a data-modifying CTE to its end regardless.
    sql += "), saved_wealth_items AS (INSERT INTO daily_player_wealth_items "
           "(game_day,player_id,item_type,quantity,unit_price,value,price_source) "
           "SELECT i.game_day,i.player_id,i.item_type,i.quantity,i.unit_price,i.value,i.price_source "
           "FROM wealth_item_rows i JOIN saved_wealth w ON w.game_day = i.game_day AND w.player_id = i.player_id "
           "ON CONFLICT (game_day,player_id,item_type) DO NOTHING RETURNING game_day)";
  }
  // GREATEST keeps the open day from moving back: with 9 stored, closing day 5 again proposes 6
  // and leaves 9. The cast to int8 fixes the width that the caller's binary parse expects.
  tprint_append(sql,
                ", advanced AS (UPDATE economy_state SET open_day = GREATEST(open_day, %) WHERE id = 1 "
                "AND EXISTS (SELECT 1 FROM saved_day) AND EXISTS (SELECT 1 FROM live_control) RETURNING open_day) "
                "SELECT open_day::int8 FROM advanced",
                next_open_day);
  return sql;
}

}  // namespace

// The caller owns the result and must PQclear it. On failure the result is already freed and null
// is returned.
PGresult* db_economy_query(DatabaseState& db, std::string_view statement, std::string_view table) {
  PGresult* result = db_pq_exec(db, statement);
  if (db_result_ok(result, PGRES_TUPLES_OK, "read", table).ok) return result;
  PQclear(result);
  return nullptr;
}

Db_Economy_S64 db_economy_s64(const PGresult* result, s32 row, const char* column) {
  Db_Parsed_S64 parsed = parse_s64_column(result, row, column);
  return {parsed.value, parsed.ok};
}

// Text results only: PostgreSQL prints a boolean as t or f. A NULL, an unknown column and a row
// out of range all read as false, so the caller cannot tell them from a stored false.
bool db_economy_bool(const PGresult* result, s32 row, const char* column) {
  s32 col = PQfnumber(result, column);
  if (col < 0 || row < 0 || row >= PQntuples(result) || PQgetisnull(result, row, col)) return false;
  std::string_view text = db_text_value(result, row, col);
  return text == "true" || text == "t" || text == "1";
}

// The steps depend on each other: the state row gives the open day and epoch, the price table must
// be seeded before it is read, and the runtime is initialized with both before history is stored
// into it. A false return can leave the runtime partly loaded, so the caller must not go on with
// it.
bool db_load_economy_state(DatabaseState& db, std::string_view node_id, u64 lease_token) {
  if (lease_token == 0 || node_id.empty()) return false;
  // The steps below read config_version and configs from the runtime, so both must be in place
  // once this call returns.
  economy_reset_runtime(true);
  Stored_State stored;
  if (!seed_or_read_state(db, node_id, lease_token, &stored)) return false;
  if (!seed_base_prices(db, node_id, lease_token)) return false;
  Array<EconomyItemConfig> frozen{};
  frozen.allocator = heap_allocator();
  bool basis = read_frozen_prices(db, &frozen);
  // Uses the price basis read from the database, not the configured prices.
  if (basis) economy_initialize_runtime(stored.open_day, frozen, stored.first_day, stored.partial, stored.epoch);
  // Saved for the log line, since the array is freed next.
  const s64 frozen_rows = frozen.count;
  array_free(frozen);
  if (!basis) return false;
  if (!load_final_prices(db) || !load_daily_records(db) || !load_daily_player_wealth(db)) return false;
  s64 holdings = 0, events = 0;
  if (!load_holdings(db, &holdings)) return false;
  // Comes after economy_initialize_runtime, because the events are accepted into the open day that
  // it sets.
  if (!load_open_day_events(db, stored.open_day, stored.epoch, &events)) return false;
  // Reads the order and trade caches of the handle, which must be loaded before this function is
  // called.
  project_cached_exchange_state(db);
  log_info(DB, "Economy restored epoch=% open_day=% frozen_prices=% holdings=% fills=% events=%", stored.epoch,
           stored.open_day, frozen_rows, holdings, economy_runtime.trades.count(), events);
  return true;
}

// Checks everything that can be known in memory, then sends one fenced statement. Running it again
// for a day that is already stored succeeds and keeps the stored rows.
Db_Result<bool> db_create_final_economic_day_atomic(DatabaseState& db, s64 game_day, s64 next_open_day) {
  Db_Result<bool> out;
  // Days close one at a time: closing day 7 must open day 8.
  if (game_day <= 0 || next_open_day != game_day + 1) {
    out.error = "invalid economic day close";
    return out;
  }
  std::string_view node_id = db_local_node_id();
  u64 lease_token = db_game_node_lease_token();
  if (node_id.empty() || lease_token == 0) {
    out.error = "economic day close missing control-node lease";
    return out;
  }
  // libpq refuses synchronous calls while a connection is in pipeline mode, so the caller has to
  // stop the pipeline first.
  if (db.async_active) {
    out.error = "economic day close requires a synchronous database barrier";
    return out;
  }
  // The day must already be finalized in the runtime; this function stores the figures and
  // computes none.
  const EconomicDailyRecord* record = economy_find_daily_record(game_day);
  if (!record) {
    out.error = tprint("missing finalized economic record for day %", game_day);
    return out;
  }
  s64 prices = 0;
  for (const EconomicItemPrice& p : economy_runtime.final_prices) prices += p.game_day == game_day ? 1 : 0;
  // A day with missing prices must not be stored, because ON CONFLICT would keep whatever was
  // written first.
  if (prices != DB_ECONOMY_FROZEN_PRICE_ROWS) {
    out.error = tprint("incomplete finalized price set for day %: %/%", game_day, prices, DB_ECONOMY_FROZEN_PRICE_ROWS);
    return out;
  }
  std::string statement = day_close_statement(db, game_day, next_open_day, *record);
  Fence_Params fence(node_id, lease_token);
  const f64 started = db_log_begin();
  // Binary result, to match parse_binary_s64 below.
  PGresult* result = exec(db, statement, fence.params, 1);
  Db_Check check = db_result_ok(result, PGRES_TUPLES_OK, "upsert", "daily_economy");
  if (!check.ok) {
    PQclear(result);
    out.error = check.error;
    return out;
  }
  // The statement ran, but live_control was empty or the state row is absent, so the open day was
  // not advanced.
  if (PQntuples(result) != 1) {
    PQclear(result);
    out.error = "economic day close lost control-node authority";
    return out;
  }
  Db_Parsed_S64 open_day = parse_binary_s64(result, 0, 0);
  PQclear(result);
  // A larger value is accepted, as GREATEST returns the stored day when that is already further
  // on.
  if (!open_day.ok || open_day.value < next_open_day) {
    out.error = "economic day close did not advance the durable open day";
    return out;
  }
  db_log_finish("upsert", "daily_economy", started, 1, "");
  out.ok = true;
  out.value = true;
  return out;
}

namespace {

// Events and their lines as one array per column; every event carries its own authority stamp:
// the unit that contains its chunk at that epoch, owned by the event's node and ready, or (unit 0,
// epoch 0) that node as the control node, under the node's live lease. Chunk bounds compare in
// numeric so that no unit at the edge of the range overflows. An event stored before answers again
// and keeps its lines. Answers the id of every event stored.
constexpr std::string_view PRODUCTION_EVENTS_STATEMENT = R"SQL(WITH event AS (
  SELECT * FROM unnest($1::int8[], $2::int8[], $3::float8[], $4::int8[], $5::int8[], $6::int8[], $7::int8[],
                       $8::int8[], $9::text[], $10::int8[], $11::int8[], $12::int8[], $13::int8[], $14::int8[])
    AS e(id, producer_id, game_created, game_day, location_x, location_y, kind, source_id, node_id, lease_token,
         unit_id, authority_epoch, chunk_x, chunk_y)
), writer AS (
  SELECT event.id FROM event JOIN game_nodes caller ON caller.node_id = event.node_id
  WHERE caller.lease_token = event.lease_token AND caller.simulation_ready
    AND caller.lease_expires_at > clock_timestamp()
    AND ((event.unit_id <> 0 AND EXISTS (
           SELECT 1 FROM simulation_units u
           WHERE u.id = event.unit_id AND u.owner_node_id = caller.node_id AND u.authority_epoch = event.authority_epoch
             AND u.ready
             AND event.chunk_x::numeric >= u.min_x::numeric AND event.chunk_x::numeric < u.min_x::numeric + u.size::numeric
             AND event.chunk_y::numeric >= u.min_y::numeric AND event.chunk_y::numeric < u.min_y::numeric + u.size::numeric))
      OR (event.unit_id = 0 AND event.authority_epoch = 0 AND NOT EXISTS (
           SELECT 1 FROM game_nodes o WHERE o.lease_token <> 0 AND o.lease_expires_at > clock_timestamp()
             AND o.simulation_ready AND o.id_prefix < caller.id_prefix)))
  FOR UPDATE OF caller
), saved_event AS (
  INSERT INTO economic_production_events (id,producer_id,game_created,game_day,location_x,location_y,kind,source_id)
  SELECT event.id, event.producer_id, event.game_created, event.game_day, event.location_x, event.location_y,
         event.kind, event.source_id
  FROM event JOIN writer ON writer.id = event.id
  ON CONFLICT (id) DO UPDATE SET id = EXCLUDED.id RETURNING id
), saved_lines AS (
  INSERT INTO economic_production_lines (event_id,line_index,direction,item_type,quantity)
  SELECT line.event_id, line.line_index, line.direction, line.item_type, line.quantity
  FROM unnest($15::int8[], $16::int8[], $17::int8[], $18::int8[], $19::int8[])
    AS line(event_id, line_index, direction, item_type, quantity)
  JOIN saved_event ON saved_event.id = line.event_id
  ON CONFLICT (event_id,line_index) DO NOTHING RETURNING event_id
)
SELECT saved_event.id FROM saved_event CROSS JOIN (SELECT count(*) FROM saved_lines) completed_lines)SQL";
// Within a session a prepared name stays bound to the text it was prepared with, so one name must
// stand for one statement.
constexpr const char* PRODUCTION_EVENTS_PREPARED = "quorls_production_events";
// Same order as $1 to $14 in the statement and as the values in add_production_event; all three
// must change together.
constexpr Oid EVENT_COLUMN_TYPES[14] = {DB_OID_INT8, DB_OID_INT8, DB_OID_FLOAT8, DB_OID_INT8, DB_OID_INT8,
                                        DB_OID_INT8, DB_OID_INT8, DB_OID_INT8,   DB_OID_TEXT, DB_OID_INT8,
                                        DB_OID_INT8, DB_OID_INT8, DB_OID_INT8,   DB_OID_INT8};
// The line columns, $15 to $19 in the statement.
constexpr Oid LINE_COLUMN_TYPES[5] = {DB_OID_INT8, DB_OID_INT8, DB_OID_INT8, DB_OID_INT8, DB_OID_INT8};

// One statement's events (no id twice: an upsert may not touch one row twice) and lines, and
// the writes they stand for. Not movable: the parameters point into the batches.
struct Production_Event_Rows {
  Db_Row_Batch events;
  Db_Row_Batch lines;
  // Event id to its index in the caller's writes; create_production_events asks it whether an id
  // is already in this group.
  Hash_Table<u64, size_t> event_ids;
  // Indexes into the caller's writes, used to hand each outcome back to its own entry.
  std::vector<size_t> writes;
  Db_Row_Batch_Params params;

  Production_Event_Rows() {
    db_row_batch_begin(events, "upsert", "economic_production_events", PRODUCTION_EVENTS_STATEMENT, 14,
                       EVENT_COLUMN_TYPES);
    db_row_batch_begin(lines, "upsert", "economic_production_lines", PRODUCTION_EVENTS_STATEMENT, 5,
                       LINE_COLUMN_TYPES);
  }
  Production_Event_Rows(const Production_Event_Rows&) = delete;
  Production_Event_Rows& operator=(const Production_Event_Rows&) = delete;

  Db_Batch_Statement statement() {
    // Cleared so that a second call does not append the columns twice.
    params = {};
    // Events before lines: this order gives the events $1 to $14 and the lines $15 to $19.
    db_row_batch_params(events, params);
    db_row_batch_params(lines, params);
    // The statement points into params, so this object must stay alive and unchanged until the
    // answer has come. The final 1 asks for binary ids.
    return {PRODUCTION_EVENTS_PREPARED, PRODUCTION_EVENTS_STATEMENT, params.count(), params.types.data(),
            params.values.data(), params.lengths.data(), params.formats.data(), 1};
  }
};

// Empty when the write may be sent, else why not.
std::string check_production_event(const Db_Production_Event_Write& write) {
  const EconomicProductionEvent& event = *write.event;
  // As s64 a value too large for int8 turns negative and is refused. Unit and epoch must be both
  // zero or both set: (0, 0) and (5, 3) pass, (5, 0) does not.
  const bool stamp_ok = static_cast<s64>(write.unit_id) >= 0 && static_cast<s64>(write.authority_epoch) >= 0 &&
                        (write.unit_id == 0) == (write.authority_epoch == 0);
  if (event.id == 0 || event.line_count < 1 || event.line_count > MAX_ECONOMIC_EVENT_LINES ||
      write.node_id.empty() || static_cast<s64>(write.lease_token) <= 0 || !stamp_ok) {
    return "invalid economic production event";
  }
  return {};
}

// Appends the event as one row and its lines as further rows. The write must have passed
// check_production_event, which guarantees at least one line and a count within the array.
void add_production_event(DatabaseState& db, Production_Event_Rows& rows, const Db_Production_Event_Write& write,
                          size_t index) {
  const EconomicProductionEvent& event = *write.event;
  Db_Row_Values<14> row;
  row.u64_as_int8(event.id);
  row.u64_as_int8(event.producer_id);
  row.float8(event.game_created);
  // The stored day is derived from the creation time. load_open_day_events later selects by this
  // column.
  row.int8(economy_day_from_created(event.game_created));
  row.int8(event.location.x);
  row.int8(event.location.y);
  row.int8(enum_number(event.kind));
  row.u64_as_int8(event.source_id);
  row.bytes(write.node_id);
  row.u64_as_int8(write.lease_token);
  row.u64_as_int8(write.unit_id);
  row.u64_as_int8(write.authority_epoch);
  row.int8(write.chunk.x);
  row.int8(write.chunk.y);
  db_row_batch_append(rows.events, event.id, row.values, row.lengths);
  for (s32 i = 0; i < event.line_count; i++) {
    const EconomicProductionLine& line = event.lines[i];
    Db_Row_Values<5> values;
    values.u64_as_int8(event.id);
    // The index is half of the key that lines conflict on, so sending an event again meets its
    // existing rows instead of adding new ones.
    values.int8(i);
    values.int8(enum_number(line.direction));
    values.int8(db_item_type_id(db, line.item_type));
    values.int8(line.quantity);
    db_row_batch_append(rows.lines, event.id, values.values, values.lengths);
  }
  rows.event_ids.set(event.id, index);
  rows.writes.push_back(index);
}

// Each write of `rows` from its statement's answer (null: none came): stored when its id came
// back, else refused by its fence or failed with the statement.
void production_event_outcomes(PGresult* result, const Production_Event_Rows& rows,
                               std::vector<Db_Production_Event_Write>& writes) {
  Db_Check check = db_result_ok(result, PGRES_TUPLES_OK, "upsert", "economic_production_events");
  Hash_Table<u64, bool> stored;
  // With a failed check the loop does not run, so no rows are read from a result that has none.
  for (s32 r = 0; check.ok && r < PQntuples(result); r++) {
    Db_Parsed_S64 id = parse_binary_s64(result, r, 0);
    if (id.ok) stored.set(static_cast<u64>(id.value), true);
  }
  // Goes through the writes and not the answer, so a write whose id did not come back also gets a
  // result.
  for (size_t i : rows.writes) {
    Db_Result<bool>& out = writes[i].result;
    out = {};
    if (!check.ok) {
      out.error = check.error;
    } else if (!stored.contains(writes[i].event->id)) {
      out.error = "economic production event lost its authority fence";
    } else {
      out.ok = true;
      out.value = true;
    }
  }
}

// A null result does not count as failed: no answer came, so its events are not sent again one by
// one and production_event_outcomes handles the null itself.
bool statement_failed(const PGresult* result) {
  return result && PQresultStatus(result) != PGRES_TUPLES_OK;
}

// Plain counter without a lock, so it relies on the main-thread rule of this code.
u64 production_event_barriers = 0;

// The writes as few statements as their ids allow (one unless an id repeats), each its own
// transaction, in one round trip behind one barrier while the pipelined writer runs. When one of
// them fails, its events go again one statement each, so one bad event fails only itself.
void create_production_events(DatabaseState& db, std::vector<Db_Production_Event_Write>& writes,
                              std::string_view barrier_label) {
  // Held by pointer because the rows cannot be moved, while the vector may grow.
  std::vector<std::unique_ptr<Production_Event_Rows>> groups;
  for (size_t i = 0; i < writes.size(); ++i) {
    writes[i].result = {};
    // A refused write keeps this error and joins no group, so the others go on without it.
    writes[i].result.error = check_production_event(writes[i]);
    if (!writes[i].result.error.empty()) continue;
    // Only the last group is looked at, which keeps the writes in order: ids 1, 2, 1, 3 give the
    // groups {1, 2} and {1, 3}.
    if (groups.empty() || groups.back()->event_ids.contains(writes[i].event->id)) {
      groups.push_back(std::make_unique<Production_Event_Rows>());
    }
    add_production_event(db, *groups.back(), writes[i], i);
  }
  // Nothing to send, so the pipeline is not stopped for it.
  if (groups.empty()) return;
  // Remembers whether the pipeline was running, because only then must it be started again at the
  // end.
  const bool barrier = db.async_active;
  if (barrier && !db_sync_barrier_begin(db, barrier_label)) {
    for (const auto& group : groups) {
      for (size_t i : group->writes) writes[i].result.error = "economic production event could not enter synchronous barrier";
    }
    return;
  }
  if (barrier) production_event_barriers++;
  const f64 started = db_log_begin();
  // These point into the groups, which therefore stay untouched until the results are in.
  std::vector<Db_Batch_Statement> statements;
  for (const auto& group : groups) statements.push_back(group->statement());
  std::vector<PGresult*> results = db_exec_each_in_one_round_trip(db, statements);
  std::vector<std::unique_ptr<Production_Event_Rows>> alone;
  for (size_t g = 0; g < groups.size(); ++g) {
    // A group of one is not tried again, since it would be the same statement once more.
    if (statement_failed(results[g]) && groups[g]->writes.size() > 1) {
      // A failed statement stores none of its rows, so each of its events can be sent anew.
      for (size_t i : groups[g]->writes) {
        alone.push_back(std::make_unique<Production_Event_Rows>());
        add_production_event(db, *alone.back(), writes[i], i);
      }
    } else {
      production_event_outcomes(results[g], *groups[g], writes);
    }
    PQclear(results[g]);
  }
  if (!alone.empty()) {
    // The second round trip runs before the pipeline is started again, so it shares the barrier of
    // the first.
    statements.clear();
    for (const auto& rows : alone) statements.push_back(rows->statement());
    results = db_exec_each_in_one_round_trip(db, statements);
    for (size_t k = 0; k < alone.size(); ++k) {
      production_event_outcomes(results[k], *alone[k], writes);
      PQclear(results[k]);
    }
  }
  // Counted before the pipeline restarts, as a failed restart below replaces the successful
  // results.
  s32 stored = 0;
  for (const Db_Production_Event_Write& write : writes) stored += write.result.ok ? 1 : 0;
  const bool resumed = !barrier || db_async_start(db);
  for (Db_Production_Event_Write& write : writes) {
    Db_Result<bool>& result = write.result;
    // After a failed restart, writes that were stored are reported as errors although their rows
    // are in the database. Sending such an event again returns its id and keeps its lines. Writes
    // that had failed keep their own error.
    if (!result.ok || resumed) continue;
    result = {};
    result.error = "economic production event could not resume the database pipeline";
  }
  if (resumed) db_log_finish("upsert", "economic_production_events", started, stored, "");
}

}  // namespace

// Runs a single event through the batch path, so the same checks and fence apply. The event is
// only pointed to and must stay alive for the length of the call.
Db_Result<bool> db_create_economic_production_event(DatabaseState& db, const EconomicProductionEvent& event,
                                                    std::string_view node_id, u64 lease_token, u64 unit_id,
                                                    u64 authority_epoch, vec2l chunk) {
  std::vector<Db_Production_Event_Write> writes(1);
  writes[0] = {&event, node_id, lease_token, unit_id, authority_epoch, chunk, {}};
  create_production_events(db, writes, "economic production authority");
  return writes[0].result;
}

// Outcomes are returned in the result field of each write; whatever it held before is overwritten.
void db_create_economic_production_events(DatabaseState& db, std::vector<Db_Production_Event_Write>& writes) {
  create_production_events(db, writes, "economic production events");
}

// Counts the barriers that this code opened itself. Calls made while the pipeline was already
// stopped do not add to it.
u64 db_production_event_barriers() { return production_event_barriers; }
