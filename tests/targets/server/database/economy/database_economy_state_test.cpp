// The economy's durable state against the real database: the first seed and the frozen price
// basis, the load that rebuilds the runtime, the fenced day close and the fenced production-event
// write.
#include "targets/server/database/economy/database_economy_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/simulation/market/economy_closed_days.h"
#include "game/simulation/market/economy_config.h"
#include "game/simulation/market/economy_pricing.h"
#include "game/simulation/market/economy_production.h"
#include "game/simulation/market/economy_runtime.h"
#include "game/simulation/market/economy_store_port.h"
#include "game/simulation/market/economy_wealth.h"
#include "game/simulation/simulation_tick.h"
#include "support/log_capture.h"
#include "targets/server/database/captured_log_text.h"
#include "targets/server/database/migrated_database_test.h"
#include "targets/server/database/postgres_backend/database_startup_caches.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/database/topology/database_node_authority.h"

namespace database_economy_state_test {

namespace {

// These constants repeat the literals in the rows SetUp inserts: lease tokens 77 and 88, user 11,
// and unit 2001 at epoch 3. Change both places together, or the fences refuse writes that the
// tests expect to pass.
constexpr u64 TOKEN_A = 77;
constexpr u64 TOKEN_B = 88;
constexpr u64 ALICE = 11;
constexpr u64 UNIT_ID = 2001;
constexpr u64 EPOCH = 3;

const Type_Info* kind(const char* name) { return item_name_to_type(name); }

// The node whose id and token the day close reads (the server's lease in production).
std::string authority_node = "node-a";
u64 authority_token = TOKEN_A;

// Node A (prefix 1) and node B (prefix 2) are live and ready, so A is the control node; A owns
// unit 2001 (chunks -1..0 on both axes) at epoch 3. Alice has an account.
class Economy_State_Test : public Migrated_Database_Test {
 protected:
  // The order matters: the rows go in first, then the startup caches are loaded, and then the
  // runtime, configuration, clock and authority hooks are set. These last four are global to the
  // process, so each test must start them afresh.
  void SetUp() override {
    Migrated_Database_Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sql("INSERT INTO game_nodes (node_id, id_prefix, lease_token, simulation_ready, lease_expires_at) VALUES "
        "('node-a', 1, 77, true, clock_timestamp() + interval '1 hour'), "
        "('node-b', 2, 88, true, clock_timestamp() + interval '1 hour')");
    sql("INSERT INTO simulation_units (id, min_x, min_y, size, owner_node_id, authority_epoch, ready) "
        "VALUES (2001, -1, -1, 2, 'node-a', 3, true)");
    sql("INSERT INTO users (id, username, password, firstname, lastname, email) VALUES "
        "(11, 'alice', 'x', 'A', 'A', 'a@example.org')");
    ASSERT_TRUE(db_load_startup_caches(db).ok);
    economy_reset_runtime(false);
    init_economy_config();
    saved_clock_ = game_simulation.world_clock.elapsed_game_seconds;
    // 21600 seconds is six hours into day 1, so a first seed at this clock finds a day that has
    // already begun.
    game_simulation.world_clock.elapsed_game_seconds = 21600;
    authority_node = "node-a";
    authority_token = TOKEN_A;
    // The hooks capture nothing and read the two globals at each call, so a test changes the
    // acting node by assigning to them. The view points into authority_node, so it must not be
    // kept across such an assignment.
    db_node_authority.local_node_id = [] { return std::string_view(authority_node); };
    db_node_authority.game_node_lease_token = [] { return authority_token; };
  }
  // Puts the global hooks, clock and runtime back before the base class tears down, so that later
  // tests in the same process do not inherit them.
  void TearDown() override {
    economy_reset_runtime(false);
    db_node_authority = default_db_node_authority();
    game_simulation.world_clock.elapsed_game_seconds = saved_clock_;
    Migrated_Database_Test::TearDown();
  }
  // The load takes its node and token as arguments, while the day close gets them through the
  // hooks. Changing authority_node therefore has no effect here.
  bool load_as(const char* node, u64 token) { return db_load_economy_state(db, node, token); }
  // Joins epoch, open day, first day and the partial flag into one string, so that one comparison
  // covers the whole row. A whole-numbered epoch prints without a fraction, as in "21600 1 1
  // true".
  std::string state_row() {
    return sql("SELECT accounting_epoch || ' ' || open_day || ' ' || first_day || ' ' || first_day_partial "
               "FROM economy_state");
  }
  // The text is pasted straight after FROM, so a caller can add a condition to the table name, as
  // in "daily_item_prices WHERE game_day = 1".
  s64 count(const char* table) { return std::stoll(sql(std::string("SELECT count(*) FROM ") + table)); }
  std::string stored_base_price(const char* name) {
    return sql(tprint("SELECT price FROM economy_base_prices WHERE item_type = %", db_item_type_id(db, kind(name))));
  }

  // The runtime's close of `day` as the day close leaves it: twelve final prices, the record and
  // Alice's wealth with one Bread line.
  void close_in_runtime(s64 day) {
    // Fills only the runtime. The database close takes its prices, record and wealth from there,
    // so this has to run before db_create_final_economic_day_atomic.
    Array<EconomicItemPrice> prices{};
    prices.allocator = heap_allocator();
    economy_build_prices(day, ECONOMIC_PRICE_STATUS::FINAL, &prices);
    for (const EconomicItemPrice& p : prices) economy_store_final_price(p);
    array_free(prices);
    EconomicDailyRecord record{};
    record.gdp.game_day = day;
    record.gdp.nominal_output = 40;
    record.gdp.event_count = 2;
    record.gdp.valid = true;
    record.world_wealth = 500;
    record.gold_supply = 300;
    record.wealth_valid = true;
    economy_store_daily_record(record);
    EconomicWealthSnapshot wealth{};
    wealth.lines.allocator = heap_allocator();
    wealth.owner_id = player_id{ALICE};
    wealth.game_day = day;
    wealth.gold = 300;
    wealth.non_gold_value = 200;
    wealth.total = 500;
    wealth.valid = true;
    // The numbers agree with each other: 4 Bread at 50 make the 200 of non-gold value, and with
    // 300 gold that is the total of 500, which is also the world wealth because Alice is the only
    // owner.
    array_add(wealth.lines, EconomicWealthLine{kind("Bread"), 4, 50, 200, ECONOMIC_PRICE_SOURCE::BASE});
    economy_store_daily_player_wealth(day, wealth);
    economy_deinit_wealth(&wealth);
  }

  // Every event has the same two lines in the same order: index 0 is 3 Berry going in, index 1 is
  // 1 Bread coming out. The tests check stored and loaded lines by these indexes.
  EconomicProductionEvent event(u64 id, f64 created, vec2l tile) {
    EconomicProductionEvent e{};
    e.id = id;
    e.producer_id = ALICE;
    e.game_created = created;
    e.location = tile;
    e.kind = ECONOMIC_PRODUCTION_KIND::CRAFTING;
    e.source_id = 9;
    economic_event_add_line(&e, kind("Berry"), 3, ECONOMIC_FLOW_DIRECTION::INPUT);
    economic_event_add_line(&e, kind("Bread"), 1, ECONOMIC_FLOW_DIRECTION::OUTPUT);
    return e;
  }

 private:
  f64 saved_clock_ = 0;
};

TEST_F(Economy_State_Test, FirstStartSeedsStateAndFreezesBasePrices) {
  Captured_Log log;
  ASSERT_TRUE(load_as("node-a", TOKEN_A)) << log_dump(log);
  // The epoch is the clock at the first load. 21600 falls in day 1, which becomes both the open
  // day and the first day, and the day is partial because six hours of it had passed.
  EXPECT_EQ(state_row(), "21600 1 1 true");
  EXPECT_EQ(count("economy_base_prices"), 12);
  EXPECT_TRUE(economy_runtime.initialized);
  EXPECT_EQ(economy_runtime.open_day, 1);
  EXPECT_EQ(economy_runtime.accounting_epoch, 21600.0);
  EXPECT_EQ(economy_runtime.frozen_real_prices.count, 12);
  EXPECT_EQ(lines_containing(log, "Economy restored epoch=21600 open_day=1 frozen_prices=12 holdings=0 fills=0 events=0").size(),
            1u)
      << log_dump(log);

  // A changed configuration on restart: the stored basis stays, the new price is BASE pricing's.
  const std::string first_bread = stored_base_price("Bread");
  // Only the live configuration in memory changes here; the frozen price in the database is what
  // the next load has to keep.
  for (EconomyItemConfig& config : economy_runtime.configs) {
    if (config.item_type == kind("Bread")) config.base_price += 1000;
  }
  // 90000 lies in day 2. A load that seeded again would store that epoch and day, so the unchanged
  // row below proves that an existing state is left alone.
  game_simulation.world_clock.elapsed_game_seconds = 90000;
  ASSERT_TRUE(load_as("node-a", TOKEN_A));
  EXPECT_EQ(stored_base_price("Bread"), first_bread);
  EXPECT_EQ(state_row(), "21600 1 1 true");
  // After the restart the two lookups differ by exactly 1000: the frozen one follows the stored
  // row and the live one follows the configuration.
  EXPECT_EQ(std::to_string(economy_frozen_item_config(kind("Bread"))->base_price), first_bread);
  EXPECT_EQ(economy_item_config(kind("Bread"))->base_price, std::stoll(first_bread) + 1000);
}

TEST_F(Economy_State_Test, SeedFollowsTheClock) {
  struct Case {
    f64 clock;
    const char* row;
  };
  // Days are 86400 seconds long and numbered from 1. Clocks 0 and 86400 fall exactly on a day's
  // start, so the first day is whole, while 90000.25 is 3600.25 seconds into day 2 and makes it
  // partial. A negative clock still counts as a whole day 1, but its epoch is stored as it is.
  const Case cases[] = {{0, "0 1 1 false"}, {-5, "-5 1 1 false"}, {86400, "86400 2 2 false"}, {90000.25, "90000.25 2 2 true"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clock);
    // Without this the second case would find the first case's row and load it instead of seeding.
    sql("DELETE FROM economy_state");
    game_simulation.world_clock.elapsed_game_seconds = c.clock;
    ASSERT_TRUE(load_as("node-a", TOKEN_A));
    EXPECT_EQ(state_row(), c.row);
    EXPECT_EQ(economy_runtime.accounting_epoch, c.clock);
  }
}

// Seeding is left to one node. The test goes through an empty store, bad leases, a time when no
// node is ready, and an incomplete price basis, and checks who may write in each.
TEST_F(Economy_State_Test, OnlyTheWriterSeeds) {
  Captured_Log log;
  // Not the writer on an empty store: nothing to read, nothing written.
  EXPECT_FALSE(load_as("node-b", TOKEN_B));
  EXPECT_EQ(count("economy_state"), 0);
  EXPECT_FALSE(economy_runtime.initialized);
  // A wrong token or no lease fails too.
  EXPECT_FALSE(load_as("node-a", TOKEN_B));
  EXPECT_FALSE(load_as("node-a", 0));
  EXPECT_FALSE(load_as("", TOKEN_A));
  EXPECT_EQ(count("economy_state"), 0);

  // Before any node is ready the warming node with the lowest prefix seeds.
  sql("UPDATE game_nodes SET simulation_ready = false");
  // With no node ready the prefixes still decide, 1 before 2, so node-b is refused even now.
  EXPECT_FALSE(load_as("node-b", TOKEN_B));
  ASSERT_TRUE(load_as("node-a", TOKEN_A));
  // The state row now exists and node-a is the control node again, so node-b's next failure can
  // only come from the missing price.
  sql("UPDATE game_nodes SET simulation_ready = true");

  // Eleven base prices and a node that cannot add the twelfth: the basis is incomplete.
  sql(tprint("DELETE FROM economy_base_prices WHERE item_type = %", db_item_type_id(db, kind("Bread"))));
  // Drops the messages of the earlier failed loads, so that the count below covers just the next
  // one.
  log.clear();
  EXPECT_FALSE(load_as("node-b", TOKEN_B));
  EXPECT_EQ(lines_containing(log, "Frozen economic price basis is incomplete: rows=11 expected=12").size(), 1u)
      << log_dump(log);
  // The load as node-a above had succeeded, so this also shows that a failed load does not leave
  // the runtime marked as initialized.
  EXPECT_FALSE(economy_runtime.initialized);
  // The writer adds the missing row and loads.
  EXPECT_TRUE(load_as("node-a", TOKEN_A));
  EXPECT_EQ(count("economy_base_prices"), 12);
}

TEST_F(Economy_State_Test, DayCloseWritesOnceAndTheLoadRestoresIt) {
  // The load must come first: it creates the economy_state row whose open_day the close moves
  // forward.
  ASSERT_TRUE(load_as("node-a", TOKEN_A));
  close_in_runtime(1);
  // The arguments are the day to close and the day to open next, which must be the one right after
  // it.
  Db_Result<bool> closed = db_create_final_economic_day_atomic(db, 1, 2);
  ASSERT_TRUE(closed.ok) << closed.error;
  EXPECT_EQ(count("daily_item_prices WHERE game_day = 1"), 12);
  EXPECT_EQ(sql("SELECT nominal_output || ' ' || event_count || ' ' || gdp_valid || ' ' || partial || ' ' || "
                "world_wealth || ' ' || gold_supply FROM daily_economy"),
            "40 2 true false 500 300");
  EXPECT_EQ(sql("SELECT gold || ' ' || non_gold_value || ' ' || total || ' ' || valid FROM daily_player_wealth"),
            "300 200 500 true");
  EXPECT_EQ(sql("SELECT quantity || ' ' || unit_price || ' ' || value FROM daily_player_wealth_items"), "4 50 200");
  EXPECT_EQ(sql("SELECT open_day FROM economy_state"), "2");

  // Again: harmless, nothing changes.
  const std::string prices = sql("SELECT string_agg(price::text, ',' ORDER BY item_type) FROM daily_item_prices");
  // The stored open day is already 2, yet closing day 1 again reports success. A caller that never
  // learned the result of its first try can simply repeat it.
  closed = db_create_final_economic_day_atomic(db, 1, 2);
  EXPECT_TRUE(closed.ok) << closed.error;
  EXPECT_EQ(sql("SELECT string_agg(price::text, ',' ORDER BY item_type) FROM daily_item_prices"), prices);
  EXPECT_EQ(count("daily_economy"), 1);
  EXPECT_EQ(sql("SELECT open_day FROM economy_state"), "2");

  // The restart: everything of day 1 comes back as FINAL, and the open day is 2.
  Captured_Log log;
  // The runtime still holds what close_in_runtime put there. Finding 12 final prices afterwards,
  // and not 24, shows that the load does not add a second copy.
  ASSERT_TRUE(load_as("node-a", TOKEN_A));
  // The space after the 2 belongs to the search text; without it open_day=20 would match too.
  EXPECT_EQ(lines_containing(log, "Economy restored epoch=21600 open_day=2 ").size(), 1u) << log_dump(log);
  EXPECT_EQ(economy_runtime.final_prices.count, 12);
  for (const EconomicItemPrice& p : economy_runtime.final_prices) EXPECT_EQ(p.status, ECONOMIC_PRICE_STATUS::FINAL);
  const EconomicDailyRecord* record = economy_find_daily_record(1);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->gdp.nominal_output, 40);
  EXPECT_EQ(record->world_wealth, 500);
  const EconomicWealthSnapshot* wealth = economy_find_daily_player_wealth(ALICE, 1);
  ASSERT_NE(wealth, nullptr);
  EXPECT_EQ(wealth->total, 500);
  ASSERT_EQ(wealth->lines.count, 1);
  EXPECT_EQ(wealth->lines[0].item_type, kind("Bread"));
  EXPECT_EQ(wealth->lines[0].value, 200);
}

// The runtime holds a complete day 1 throughout the table, so the authority rows fail for their
// lease alone and not for lack of data.
TEST_F(Economy_State_Test, DayCloseRefusals) {
  ASSERT_TRUE(load_as("node-a", TOKEN_A));
  close_in_runtime(1);
  struct Case {
    const char* name;
    s64 day, next;
    const char* node;
    u64 token;
    const char* error;
  };
  // The rows show three kinds of refusal: bad arguments or an absent lease, a day the runtime has
  // no record of, and a lease that does not match the control node. Day 4 with next day 5 is a
  // valid pair, so that row gets as far as the missing record.
  const Case cases[] = {
      {"day 0", 0, 1, "node-a", TOKEN_A, "invalid economic day close"},
      {"skips a day", 1, 3, "node-a", TOKEN_A, "invalid economic day close"},
      {"no lease", 1, 2, "node-a", 0, "economic day close missing control-node lease"},
      {"no node id", 1, 2, "", TOKEN_A, "economic day close missing control-node lease"},
      {"no record", 4, 5, "node-a", TOKEN_A, "missing finalized economic record for day 4"},
      {"not the control node", 1, 2, "node-b", TOKEN_B, "economic day close lost control-node authority"},
      {"stale token", 1, 2, "node-a", TOKEN_A + 1, "economic day close lost control-node authority"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The close has no node parameter, so each row sets the globals that the hooks read. They keep
    // the last row's values, which is why the good pair is put back after the loop.
    authority_node = c.node;
    authority_token = c.token;
    Db_Result<bool> closed = db_create_final_economic_day_atomic(db, c.day, c.next);
    EXPECT_FALSE(closed.ok);
    EXPECT_EQ(closed.error, c.error);
  }
  // Nothing may remain of a refused close, neither in the day tables nor in the open day.
  EXPECT_EQ(count("daily_item_prices"), 0);
  EXPECT_EQ(count("daily_economy"), 0);
  EXPECT_EQ(count("daily_player_wealth"), 0);
  EXPECT_EQ(sql("SELECT open_day FROM economy_state"), "1");

  // Eleven prices for a day.
  authority_node = "node-a";
  authority_token = TOKEN_A;
  // Day 2 gets a record and one price under a valid lease, so the price count is the only thing
  // left to refuse: 1 of the 12 needed.
  EconomicDailyRecord record{};
  record.gdp.game_day = 2;
  economy_store_daily_record(record);
  economy_store_final_price({kind("Bread"), 5, ECONOMIC_PRICE_SOURCE::BASE, 0, 0, ECONOMIC_CONFIDENCE::LOW, 2,
                             ECONOMIC_PRICE_STATUS::FINAL});
  EXPECT_EQ(db_create_final_economic_day_atomic(db, 2, 3).error, "incomplete finalized price set for day 2: 1/12");
}

TEST_F(Economy_State_Test, ProductionEventsAreFencedIdempotentAndReloaded) {
  ASSERT_TRUE(load_as("node-a", TOKEN_A));
  // Tile (10, 10) lies in chunk (0, 0) of unit 2001.
  EconomicProductionEvent first = event(501, 30000.5, {10, 10});
  // Node, token, unit, epoch and chunk together form the fence: the node must hold the lease and
  // own the unit at that epoch, and the chunk must lie inside the unit.
  Db_Result<bool> stored = db_create_economic_production_event(db, first, "node-a", TOKEN_A, UNIT_ID, EPOCH, {0, 0});
  ASSERT_TRUE(stored.ok) << stored.error;
  // The day is worked out from the creation time: 30000.5 is below 86400, so it is day 1. The last
  // number, 4, is how CRAFTING is stored.
  EXPECT_EQ(sql("SELECT producer_id || ' ' || game_created || ' ' || game_day || ' ' || location_x || ' ' || kind "
                "FROM economic_production_events"),
            "11 30000.5 1 10 4");
  // Each entry reads index:direction:quantity, with INPUT stored as 0 and OUTPUT as 1.
  EXPECT_EQ(sql("SELECT string_agg(line_index || ':' || direction || ':' || quantity, ',' ORDER BY line_index) "
                "FROM economic_production_lines"),
            "0:0:3,1:1:1");
  // The same event again, even with other values: applied, nothing changes.
  EconomicProductionEvent changed = first;
  changed.lines[0].quantity = 99;
  // The id alone decides whether an event is already stored. The second write reports success, but
  // its 99 is dropped and the first quantity of 3 stays.
  stored = db_create_economic_production_event(db, changed, "node-a", TOKEN_A, UNIT_ID, EPOCH, {0, 0});
  EXPECT_TRUE(stored.ok) << stored.error;
  EXPECT_EQ(sql("SELECT quantity FROM economic_production_lines WHERE line_index = 0"), "3");
  // The control node outside any unit.
  stored = db_create_economic_production_event(db, event(502, 30001, {500, 500}), "node-a", TOKEN_A, 0, 0, {15, 15});
  EXPECT_TRUE(stored.ok) << stored.error;

  struct Case {
    const char* name;
    EconomicProductionEvent e;
    const char* node;
    u64 token, unit, epoch;
    vec2l chunk;
    const char* error;
  };
  // The line values are still in the event; it is the count of 0 that makes it invalid.
  EconomicProductionEvent no_lines = event(510, 30002, {10, 10});
  no_lines.line_count = 0;
  const char* LOST = "economic production event lost its authority fence";
  const char* INVALID = "invalid economic production event";
  // LOST marks well-formed writes whose fence does not match the database, INVALID those with
  // unusable arguments. The unit covers chunks -1 to 0, so x = 1 is the first one outside. Unit
  // and epoch must both be set or both be 0, which is why a unit with epoch 0 is invalid and not
  // lost.
  const Case cases[] = {
      {"an old epoch", event(503, 30002, {10, 10}), "node-a", TOKEN_A, UNIT_ID, EPOCH - 1, {0, 0}, LOST},
      {"a chunk outside the unit", event(504, 30002, {10, 10}), "node-a", TOKEN_A, UNIT_ID, EPOCH, {1, 0}, LOST},
      {"another node's unit", event(505, 30002, {10, 10}), "node-b", TOKEN_B, UNIT_ID, EPOCH, {0, 0}, LOST},
      {"unit 0 on a node that is not the control node", event(506, 30002, {10, 10}), "node-b", TOKEN_B, 0, 0, {0, 0}, LOST},
      {"a stale lease token", event(507, 30002, {10, 10}), "node-a", TOKEN_B, UNIT_ID, EPOCH, {0, 0}, LOST},
      {"id 0", event(0, 30002, {10, 10}), "node-a", TOKEN_A, UNIT_ID, EPOCH, {0, 0}, INVALID},
      {"no lines", no_lines, "node-a", TOKEN_A, UNIT_ID, EPOCH, {0, 0}, INVALID},
      {"unit without epoch", event(508, 30002, {10, 10}), "node-a", TOKEN_A, UNIT_ID, 0, {0, 0}, INVALID},
      {"no lease", event(509, 30002, {10, 10}), "node-a", 0, UNIT_ID, EPOCH, {0, 0}, INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stored = db_create_economic_production_event(db, c.e, c.node, c.token, c.unit, c.epoch, c.chunk);
    EXPECT_FALSE(stored.ok);
    EXPECT_EQ(stored.error, c.error);
  }
  // Only 501 and 502 are stored; none of the refused events left a row.
  EXPECT_EQ(count("economic_production_events"), 2);

  // Stored events of the open day from the epoch on come back; earlier ones and other days do not.
  ASSERT_TRUE(db_create_economic_production_event(db, event(520, 100, {10, 10}), "node-a", TOKEN_A, 0, 0, {0, 0}).ok);
  ASSERT_TRUE(db_create_economic_production_event(db, event(521, 90000, {10, 10}), "node-a", TOKEN_A, 0, 0, {0, 0}).ok);
  ASSERT_TRUE(load_as("node-a", TOKEN_A));
  EXPECT_EQ(economy_runtime.production_events.count(), 2);
  const EconomicProductionEvent* loaded = economy_runtime.production_events.find(501);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->game_created, 30000.5);
  EXPECT_EQ(loaded->location.x, 10);
  ASSERT_EQ(loaded->line_count, 2);
  // Lines come back in their stored order, so index 1 is the Bread output again.
  EXPECT_EQ(loaded->lines[1].item_type, kind("Bread"));
  EXPECT_EQ(loaded->lines[1].direction, ECONOMIC_FLOW_DIRECTION::OUTPUT);
  EXPECT_NE(economy_runtime.production_events.find(502), nullptr);
}

// A frame's events go as one prepared statement in one round trip, each under its own stamp and
// with its own outcome. A second write of one id is written too, and an event the store refuses
// outright (its producer has no account) fails alone: the others of its frame are stored.
TEST_F(Economy_State_Test, AFramesEventsAreOneStatementAndEachKeepsItsOwnOutcome) {
  ASSERT_TRUE(load_as("node-a", TOKEN_A));
  const std::string LOST = "economic production event lost its authority fence";
  EconomicProductionEvent in_unit = event(601, 30000, {10, 10});
  EconomicProductionEvent by_control = event(602, 30001, {500, 500});
  EconomicProductionEvent old_epoch = event(603, 30002, {10, 10});
  // Each entry points at its event, so the events must outlive the call. The empty last member is
  // the result, which the call fills in for that entry.
  std::vector<Db_Production_Event_Write> frame = {
      {&in_unit, "node-a", TOKEN_A, UNIT_ID, EPOCH, {0, 0}, {}},
      {&by_control, "node-a", TOKEN_A, 0, 0, {15, 15}, {}},
      {&old_epoch, "node-a", TOKEN_A, UNIT_ID, EPOCH - 1, {0, 0}, {}},
  };
  // Clears the counts of the load above, so that the checks below see only this frame's traffic.
  db_round_trips_reset(db);
  db_create_economic_production_events(db, frame);
  EXPECT_TRUE(frame[0].result.ok) << frame[0].result.error;
  EXPECT_TRUE(frame[1].result.ok) << frame[1].result.error;
  EXPECT_FALSE(frame[2].result.ok);
  EXPECT_EQ(frame[2].result.error, LOST);
  const Db_Round_Trip_Label* trip = db_round_trip_find(db, DB_ROUND_TRIP_UNBARRIERED);
  ASSERT_NE(trip, nullptr);
  EXPECT_EQ(trip->count, 1);
  EXPECT_EQ(trip->statements, 1) << "the frame's events are one statement";
  // The refused event 603 has no lines here, while the two accepted ones have both of theirs.
  EXPECT_EQ(sql("SELECT string_agg(event_id || ':' || line_index || ':' || quantity, ',' ORDER BY event_id, line_index) "
                "FROM economic_production_lines"),
            "601:0:3,601:1:1,602:0:3,602:1:1");

  EconomicProductionEvent stranger = event(604, 30003, {10, 10});
  // The lease, unit and epoch are good, so this event passes the fence and fails only on the
  // foreign key for its producer. The error is therefore the database's own and not LOST.
  stranger.producer_id = 999;
  EconomicProductionEvent fresh = event(605, 30004, {10, 10});
  // Same id 601 as in_unit but with another quantity, so the next frame carries that id twice, on
  // top of the row already stored.
  EconomicProductionEvent replay = in_unit;
  replay.lines[0].quantity = 50;
  std::vector<Db_Production_Event_Write> next = {
      {&stranger, "node-a", TOKEN_A, UNIT_ID, EPOCH, {0, 0}, {}},
      {&fresh, "node-a", TOKEN_A, UNIT_ID, EPOCH, {0, 0}, {}},
      {&in_unit, "node-a", TOKEN_A, UNIT_ID, EPOCH, {0, 0}, {}},
      {&replay, "node-a", TOKEN_A, UNIT_ID, EPOCH, {0, 0}, {}},
  };
  db_create_economic_production_events(db, next);
  EXPECT_FALSE(next[0].result.ok);
  EXPECT_NE(next[0].result.error.find("foreign key"), std::string::npos) << next[0].result.error;
  // Both repeats of 601 count as successes, as a single repeated write does.
  for (size_t i = 1; i < next.size(); ++i) EXPECT_TRUE(next[i].result.ok) << i << ": " << next[i].result.error;
  // 605 comes after the failing 604 in the frame and is stored all the same.
  EXPECT_EQ(sql("SELECT string_agg(id::text, ',' ORDER BY id) FROM economic_production_events"), "601,602,605");
  // Neither the repeat nor the changed copy with 50 touched the first line of 601.
  EXPECT_EQ(sql("SELECT quantity FROM economic_production_lines WHERE event_id = 601 AND line_index = 0"), "3");
}

// Beside its own tables, the load builds holdings from the item stacks, quotes from the cached
// bids and trades from the cached transactions.
TEST_F(Economy_State_Test, LoadProjectsHoldingsOrdersAndTrades) {
  const s64 bread = db_item_type_id(db, kind("Bread"));
  // Stack 2 has a count of 0, so it must not become a holding; stacks 1 and 3 must.
  sql(tprint("INSERT INTO item_stacks (id, item_type, count, state, owner_id) VALUES "
             "(1, %, 5, 0, 11), (2, %, 0, 0, 11), (3, %, 7, 0, 11)",
             bread, bread, bread));
  Cached_Bid_Order bid{};
  bid.exchange_id = 40;
  bid.order.id = 6;
  bid.order.order.owner_id = ALICE;
  bid.order.order.item_type = kind("Bread");
  bid.order.order.price = 12;
  bid.order.order.volume = 3;
  // Bids and transactions go into the caches of the db object and not into tables, because the
  // load takes them from there.
  db.bid_orders.push_back(bid);
  Cached_Transaction trade{};
  trade.exchange_id = 40;
  trade.transaction.id = 7;
  trade.transaction.item_type = kind("Bread");
  // 90000 is 3600 seconds into day 2, so the trade is filed under day 2 although day 1 is the open
  // day.
  trade.transaction.game_created = 90000;
  db.transactions.push_back(trade);
  trade.transaction.id = 0;  // never a trade
  db.transactions.push_back(trade);
  ASSERT_TRUE(load_as("node-a", TOKEN_A));
  ASSERT_EQ(economy_runtime.quotes.count, 1);
  EXPECT_TRUE(economy_runtime.quotes[0].is_bid);
  EXPECT_EQ(economy_runtime.quotes[0].price, 12);
  EXPECT_EQ(economy_runtime.trades.count(), 1);
  const Array<u64>* day_two = economy_trade_ids_of_day(2);
  ASSERT_NE(day_two, nullptr);
  EXPECT_EQ(day_two->count, 1);
  // A day without trades gives a null pointer and not an empty list, so callers must check before
  // reading the count.
  EXPECT_EQ(economy_trade_ids_of_day(1), nullptr);
  EXPECT_EQ(economy_runtime.holdings.count(), 2);
  EXPECT_NE(economy_runtime.holdings.find(1), nullptr);
  EXPECT_EQ(economy_runtime.holdings.find(2), nullptr);
  EXPECT_EQ(economy_runtime.holdings.find(3)->count, 7);
}

}  // namespace

}  // namespace database_economy_state_test
