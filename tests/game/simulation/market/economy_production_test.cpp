// Production events from a unit's producer through the commit into the runtime, the day
// mapping, runtime initialisation and the holding and quote projections.
#include <gtest/gtest.h>

#include <vector>

#include "game/simulation/market/economy_production.h"
#include "game/simulation/market/economy_runtime.h"
#include "game/simulation/market/economy_store_port.h"
#include "game/simulation/simulation_fixture.h"
#include "support/log_capture.h"

namespace economy_production_test {

namespace {

// Gives the pointer that item_name_to_type registers for a name, so tests name a kind as plain
// text.
const Type_Info* kind(const char* name) { return item_name_to_type(name); }

// Tests an event's whole path: built by the caller, recorded on a unit, then consumed from the
// unit into economy_runtime and handed to the store port. The runtime and the port are globals
// shared by every test, so SetUp rebuilds both and TearDown puts them back.
class Economy_Production_Test : public Simulation_Test {
 protected:
  // Ids the replaced store hook has been handed, in call order. It is static so that the hook's
  // lambda can reach it without a capture, and therefore outlives each test until SetUp clears it.
  static inline std::vector<u64> persisted;

  void SetUp() override {
    Simulation_Test::SetUp();
    persisted.clear();
    // Later than the epoch of 1000 given to the runtime below, so an event stamped from this clock
    // is never refused for being too early.
    game_simulation.world_clock.elapsed_game_seconds = 5000;
    // The defaults go in first and one hook is then replaced; the other way round, the assignment
    // would wipe the replacement.
    economy_store_port = default_economy_store_port();
    economy_store_port.persist_production_event = [](const EconomicProductionEvent& e) { persisted.push_back(e.id); };
    economy_reset_runtime(false);
    // Opens day 1 with first day 1, not partial, no frozen prices and epoch 1000. The epoch is the
    // limit that the acceptance cases at 1000 and 999.5 rely on.
    economy_initialize_runtime(1, {}, 1, false, 1000);
    unit_ = make_unit_with_chunks({0, 0}, 1);
  }
  // Runtime and port are restored before the base fixture is torn down, so no later suite inherits
  // the recording hook.
  void TearDown() override {
    economy_reset_runtime(false);
    economy_store_port = default_economy_store_port();
    Simulation_Test::TearDown();
  }

  // Builds the smallest event that recording accepts once the producer is non-zero: one line of 4
  // Log as output. Id and creation time stay at their defaults, which recording treats as not
  // given and fills in.
  static EconomicProductionEvent event_with_line(u64 producer) {
    EconomicProductionEvent event{};
    event.producer_id = producer;
    economic_event_add_line(&event, kind("Log"), 4, ECONOMIC_FLOW_DIRECTION::OUTPUT);
    return event;
  }

  // Finds the unit's journal entry for an event, or null. The kind is compared as well as the id
  // because the same list holds changes to other kinds of object.
  const CommittedWorldChange* journal_entry(u64 id) const {
    for (const CommittedWorldChange& change : unit_->committed_changes.changes) {
      if (change.id == id && change.kind == CommittedWorldObjectKind::ECONOMIC_PRODUCTION) return &change;
    }
    return nullptr;
  }

  SimulationUnit* unit_ = nullptr;
  Captured_Log log_;
};

TEST_F(Economy_Production_Test, LinesAreCheckedAndCappedAtThirtyTwo) {
  EconomicProductionEvent event{};
  EXPECT_FALSE(economic_event_add_line(nullptr, kind("Log"), 1, ECONOMIC_FLOW_DIRECTION::OUTPUT));
  EXPECT_FALSE(economic_event_add_line(&event, kind("Log"), 0, ECONOMIC_FLOW_DIRECTION::OUTPUT)) << "quantity 0";
  EXPECT_FALSE(economic_event_add_line(&event, nullptr, 1, ECONOMIC_FLOW_DIRECTION::OUTPUT)) << "no kind";
  EXPECT_FALSE(economic_event_add_line(&event, &type_info_Empty, 1, ECONOMIC_FLOW_DIRECTION::OUTPUT)) << "empty kind";
  EXPECT_EQ(event.line_count, 0);
  // The refused calls above took no slot, so these lines fill indexes 0 to 31, and quantity i
  // lands in lines[i - 1].
  for (s64 i = 1; i <= 32; i++) ASSERT_TRUE(economic_event_add_line(&event, kind("Berry"), i, ECONOMIC_FLOW_DIRECTION::INPUT));
  EXPECT_FALSE(economic_event_add_line(&event, kind("Log"), 99, ECONOMIC_FLOW_DIRECTION::OUTPUT)) << "a 33rd line";
  EXPECT_EQ(event.line_count, 32);
  // Slot 31 still holds the 32 from the last accepted call, so the refused 33rd line with 99
  // overwrote nothing.
  EXPECT_EQ(event.lines[31].quantity, 32);
}

// Each case lacks exactly one of the three things recording needs: a unit, a non-zero producer and
// at least one line. A refusal returns 0 and must leave the caller's event, the unit's pending
// events and the journal as they were.
TEST_F(Economy_Production_Test, RecordingRefusesIncompleteEventsAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    bool with_unit;
    u64 producer;
    bool with_line;
  };
  const Case cases[] = {{"no unit", false, 7, true}, {"producer 0", true, 0, true}, {"no lines", true, 7, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EconomicProductionEvent event = c.with_line ? event_with_line(c.producer) : EconomicProductionEvent{};
    // Set again for the case without lines, whose event did not come from event_with_line;
    // otherwise it could be refused for its producer instead.
    event.producer_id = c.producer;
    event.id = 0;
    EXPECT_EQ(record_economic_production_event(c.with_unit ? unit_ : nullptr, &event), 0u);
    EXPECT_EQ(event.id, 0u);
    EXPECT_EQ(unit_->economic_events.events.count, 0);
    EXPECT_EQ(unit_->committed_changes.changes.count, 0);
  }
}

// Recording does three things that have to agree on one id: it writes the id into the caller's
// event, stores a pending event on the unit and journals a CREATE scoped to that unit. The later
// consumption finds the event through that journal entry.
TEST_F(Economy_Production_Test, RecordingStampsJournalsAndKeepsGivenIdsAndTimes) {
  EconomicProductionEvent fresh = event_with_line(7);
  u64 id = record_economic_production_event(unit_, &fresh);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(fresh.id, id) << "the caller's event gets the id";
  EconomicProductionEvent* pending = economy_find_unit_event(unit_, id);
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(pending->game_created, 5000) << "an unstamped event takes the clock's time";
  const CommittedWorldChange* change = journal_entry(id);
  ASSERT_NE(change, nullptr);
  EXPECT_EQ(change->operation, CommittedWorldOperation::CREATE);
  EXPECT_EQ(change->revision, 1u);
  EXPECT_EQ(change->scope_id, unit_->id);

  // An event that already has an id and a time keeps both, and the allocator moves past the id.
  EconomicProductionEvent stamped = event_with_line(7);
  // The gap of 50 matters: an allocator that only counted its own ids would next give id + 1 and
  // fail the last check, and could later hand out the stamped id a second time.
  stamped.id = id + 50;
  stamped.game_created = 1234.5;
  EXPECT_EQ(record_economic_production_event(unit_, &stamped), id + 50);
  EXPECT_EQ(economy_find_unit_event(unit_, id + 50)->game_created, 1234.5);
  EXPECT_GT(economy_allocate_event_id(), id + 50);
}

// Consumption takes the pending event off the unit whether or not the runtime accepts it. That
// makes a repeated change harmless: the second one finds nothing on the unit, logs a drop and
// persists nothing.
TEST_F(Economy_Production_Test, ConsumptionAcceptsOnceAndDropsWhatItCannotAccept) {
  EconomicProductionEvent event = event_with_line(7);
  u64 id = record_economic_production_event(unit_, &event);
  // Written by hand with the values recording journals: the event's id, revision 1 and the unit as
  // scope, which tells the consumer where to look.
  CommittedWorldChange change{CommittedWorldObjectKind::ECONOMIC_PRODUCTION, CommittedWorldOperation::CREATE, id, 1, unit_->id};
  consume_economic_production_change(change, true);
  EXPECT_TRUE(economy_runtime.production_events.contains(id));
  EXPECT_EQ(unit_->economic_events.events.count, 0);
  EXPECT_EQ(persisted, std::vector<u64>{id});

  consume_economic_production_change(change, true);
  EXPECT_EQ(log_.count_containing("Dropping economic production event id=" + std::to_string(id) + ": SimulationUnit " +
                                  std::to_string(unit_->id) + " no longer has it."),
            1u);
  // Offers the runtime its own stored event. A duplicate id counts as success, but the store hook
  // is not called, so persisted stays at one entry.
  EXPECT_TRUE(economy_accept_production_event(economy_runtime.production_events.find(id)[0], true))
      << "a known id succeeds";
  EXPECT_EQ(persisted.size(), 1u) << "and is not persisted again";

  // At the epoch is accepted; before it is refused, removed from the unit and logged once.
  struct Case {
    f64 game_created;
    bool accepted;
  };
  for (Case c : {Case{1000, true}, Case{999.5, false}}) {
    EconomicProductionEvent timed = event_with_line(7);
    timed.game_created = c.game_created;
    u64 timed_id = record_economic_production_event(unit_, &timed);
    // Cleared in each round so that the count below covers this consumption alone.
    log_.clear();
    consume_economic_production_change({CommittedWorldObjectKind::ECONOMIC_PRODUCTION, CommittedWorldOperation::CREATE,
                                        timed_id, 1, unit_->id},
                                       true);
    EXPECT_EQ(economy_runtime.production_events.contains(timed_id), c.accepted) << c.game_created;
    EXPECT_EQ(log_.count_containing("Rejected economic production event id=" + std::to_string(timed_id)), c.accepted ? 0u : 1u);
    EXPECT_EQ(economy_find_unit_event(unit_, timed_id), nullptr);
  }
}

// Days are numbered from 1 and the results fit floor(seconds / 86400) + 1. For -0.5 the floor is
// -1, giving day 0, where cutting towards zero would give 1; 3 * 86400 + 1 gives 3 + 1 = 4.
TEST_F(Economy_Production_Test, DayMappingAndInitialisation) {
  struct Day_Case {
    f64 seconds;
    s64 day;
  };
  for (Day_Case c : {Day_Case{-0.5, 0}, {0, 1}, {86399.9, 1}, {86400, 2}, {3 * 86400 + 1, 4}}) {
    EXPECT_EQ(economy_day_from_created(c.seconds), c.day) << c.seconds;
  }
  struct Init_Case {
    const char* name;
    s64 open_day, first_day;
    bool given_partial;
    f64 epoch;
    s64 expected_open, expected_first;
    bool expected_partial;
  };
  // A first day of 0 means none is stored: it becomes 1 and the partial flag is worked out from
  // the epoch, so 43200, half of 86400, gives true and 0 gives false. With a stored first day of 2
  // the given flag stands, although epoch 0 alone would give false. An open day of 0 is raised to
  // 1.
  const Init_Case cases[] = {
      {"open 0, first 0", 0, 0, false, 0, 1, 1, false},
      {"half a day in", 1, 0, false, 43200, 1, 1, true},
      {"at the start of the day", 1, 0, false, 0, 1, 1, false},
      {"a stored first day keeps its flag", 5, 2, true, 0, 5, 2, true},
  };
  for (const Init_Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture has already initialised the runtime, and so has the previous case, so each case
    // starts from a reset.
    economy_reset_runtime(true);
    economy_initialize_runtime(c.open_day, {}, c.first_day, c.given_partial, c.epoch);
    EXPECT_TRUE(economy_runtime.initialized);
    EXPECT_EQ(economy_runtime.open_day, c.expected_open);
    EXPECT_EQ(economy_runtime.first_day, c.expected_first);
    EXPECT_EQ(economy_runtime.first_day_partial, c.expected_partial);
    EXPECT_EQ(economy_runtime.frozen_real_prices.count, 12) << "no frozen list: the configuration";
  }
}

TEST_F(Economy_Production_Test, ProjectionsFollowStacksAndQuotes) {
  struct Case {
    const char* name;
    s64 count;
    ITEM_STATE state;
    bool kept;
  };
  const Case cases[] = {{"live", 5, ITEM_STATE::NONE, true},
                        {"count 0", 0, ITEM_STATE::NONE, false},
                        {"destroyed", 5, ITEM_STATE::DESTROYED, false},
                        {"reserved", 5, ITEM_STATE::RESERVED, true}};
  // The holding is projected twice under id 77. The first pass, with count 9, makes sure an entry
  // exists, so the count 0 and destroyed cases prove a removal and not merely a skipped insert.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ItemStack stack{};
    stack.id = 77;
    stack.owner_id = 3;
    stack.item_type = kind("Gold");
    stack.count = 9;
    economy_project_holding(&stack);
    stack.count = c.count;
    stack.state = c.state;
    economy_project_holding(&stack);
    EXPECT_EQ(economy_runtime.holdings.contains(77), c.kept);
  }

  // A quote is identified by its first field, its order id and its side together, which is why
  // these two live side by side although both carry order id 10.
  EconomyOrderQuote a{1, 10, 3, kind("Log"), 5, 2, true};
  EconomyOrderQuote b{1, 10, 3, kind("Log"), 6, 2, false};  // same order id, other side
  economy_project_quote(a);
  economy_project_quote(b);
  // Same key as the first projection, so the count stays 2 and slot 0 goes from price 5 to 9.
  a.price = 9;
  economy_project_quote(a);
  ASSERT_EQ(economy_runtime.quotes.count, 2);
  EXPECT_EQ(economy_runtime.quotes[0].price, 9) << "replaced in place";
  economy_project_quote(EconomyOrderQuote{1, 0, 3, kind("Log"), 5, 2, true});
  economy_project_quote(EconomyOrderQuote{1, 11, 3, nullptr, 5, 2, true});
  EXPECT_EQ(economy_runtime.quotes.count, 2) << "order id 0 and no kind are ignored";
  // Removal needs the side too. Only the bid goes, and the ask with the same order id moves into
  // slot 0.
  economy_remove_quote(1, 10, true);
  ASSERT_EQ(economy_runtime.quotes.count, 1);
  EXPECT_FALSE(economy_runtime.quotes[0].is_bid);
}

}  // namespace

}  // namespace economy_production_test
