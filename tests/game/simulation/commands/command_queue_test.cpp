// The command queue: what enqueue refuses, routes or queues; the drain's checks against the
// current ownership of each target; exactly one result per drained command; the dispatcher
// and the timetable command.
#include <cstring>
#include <string>

#include "engine/memory.h"
#include "game/domain/game_commands.h"
#include "game/domain/player_timetable.h"
#include "support/log_capture.h"
#include "game/simulation/command_fixture.h"
#include "game/simulation/simulation_ports.h"
#include "game/simulation/tasks/stockpiles.h"

namespace {

// A stockpile is made through the stockpile service: the corners it is called with are the
// CREATE_STOCKPILE commands that passed the drain and reached the real executor.
std::vector<vec2l> executed;
// The stockpile executor's store write: each stockpile command that reached its executor.
bool count_stockpile(const Stockpile& stockpile, SimulationUnit*) {
  // A stockpile command carries its corners and this records only the start. Returning true
  // reports the row as written, which lets the executor answer ok.
  executed.push_back(vec2l{stockpile.start.x, stockpile.start.y});
  return true;
}

// Gives each test player 5 and one unit of two by two chunks. A chunk is 32 tiles wide, so the
// unit holds tiles 0 to 63 on both axes: {40, 3} is inside it, {64, 3} is just past its edge.
class Command_Queue_Test : public Command_Test {
 protected:
  void SetUp() override {
    // The base comes first because it empties the players table and puts the ports back to their
    // defaults; a player added before it would be lost.
    Command_Test::SetUp();
    executed.clear();
    unit = make_unit_with_chunks({0, 0}, 2);
    stockpile_store_port.persist_stockpile_create_for_target = count_stockpile;
    add_player(5);
  }
  void TearDown() override {
    // Tests raise this global to make a queued command stale, so it goes back to 1 for the next
    // test.
    simulation_topology_revision = 1;
    // The base restores the player, economy and command ports but not this one, so the fixture
    // that replaced it has to put it back.
    stockpile_store_port = default_stockpile_store_port();
    Command_Test::TearDown();
  }
  static GameCommand place_at(vec2l tile) { return make_place_block_command(tile, BLOCK_TYPE::WALL, WORKSHOP_TYPE::NONE); }
  // Both corners are the same tile, so the area covers one tile and cannot cross a chunk border.
  static GameCommand stockpile_at(vec2l tile) { return make_create_stockpile_command(tile, tile); }
  // Hands out the live array, not a copy: tests change a command here between enqueue and drain to
  // imitate what can go stale while it waits.
  static Array<AuthenticatedGameCommand>& queue() { return game_simulation.authoritative_host.pending_commands; }

  // Owned by the simulation world; the tests change its epoch and readiness through this pointer.
  SimulationUnit* unit = nullptr;
};

// Shared by the two routing functions below, which are free functions and have no test object to
// reach. The values outlive a test, so whoever uses them sets them first.
struct Routing_Calls {
  static inline s32 simulation = 0;
  static inline s32 control = 0;
  static inline bool take_charge = false;
};
Command_Routing counting_routing(const AuthenticatedGameCommand&, vec2l, bool) {
  Routing_Calls::simulation++;
  // The first value tells enqueue whether routing took charge of the command. With true enqueue
  // succeeds without queueing; with false a command that has no unit here is refused.
  return {Routing_Calls::take_charge, true};
}
// Counts each command it is asked about, but takes charge only of control commands. For the others
// it answers false, so they still go on to the simulation routing above.
Command_Routing counting_control_routing(const AuthenticatedGameCommand& command) {
  Routing_Calls::control++;
  bool control = game_command_requires_control_node(command.command.type);
  return {control && Routing_Calls::take_charge, true};
}

}  // namespace

// Client calls are dispatched inside the server's frame, with the frame's storage current. A host
// first made there must still keep each queued command, and its source node id, past the frame's
// reset until the drain.
TEST_F(Command_Queue_Test, ACommandQueuedWhileTheFramesStorageIsCurrentOutlivesTheFrame) {
  // SetUp already made the host outside any frame. Dropping its allocator and its initialized mark
  // forces the enqueue below to make it again, this time while the temporary storage is current.
  reset_authoritative_host();
  AuthoritativeHost& host = game_simulation.authoritative_host;
  host.pending_commands.allocator = {};
  host.initialized = false;
  reset_temporary_storage();
  {
    // Temporary storage is the current allocator until the closing brace, so anything the enqueue
    // allocates without naming an allocator would land in it.
    Push_Allocator frame(temporary_allocator());
    // The request id and node name are distinctive values, so the checks after the overwrite can
    // tell kept data from defaults and from scratched memory.
    ASSERT_TRUE(enqueue_authoritative_game_command(5, place_at({40, 3}), 77, 0, 0, 0, "node-b", 3));
  }
  reset_temporary_storage();
  // Whatever the next frame scratches lands where the queue would have lived.
  const size_t block = temporary_storage_stats().block_size;
  // Takes a whole block right after the reset, so the fill starts where the frame's first
  // allocations were. A queue stored there would now read a request id of all ones instead of 77.
  std::memset(temporary_alloc(block, 16), 0xff, block);
  // The count alone proves little, as it sits in the host and not in the array's storage; the
  // fields read after it are what the overwrite would have damaged.
  ASSERT_EQ(queue().count, 1);
  EXPECT_EQ(queue()[0].request_id, 77u);
  EXPECT_EQ(queue()[0].command.type, GameCommandType::PLACE_BLOCK);
  EXPECT_EQ(queue()[0].source_node_id.view(), "node-b");
  reset_temporary_storage();
}

// A local caller passes zeros and an empty node id. Enqueue then fills in the target unit, its
// epoch, the topology revision, the node id and the lease token from the state at that moment,
// which the drain later compares again.
TEST_F(Command_Queue_Test, EnqueueRefusesNoneAndResolvesTheTargetOfALocalCommand) {
  EXPECT_FALSE(enqueue_authoritative_game_command(5, GameCommand{}, 0, 0, 0, 0, {}, 0));
  EXPECT_EQ(queue().count, 0) << "a NONE command is never queued";

  // Set before the enqueue because the epoch is read there. A value such as 9 also shows that it
  // came from the unit and is not a default.
  unit->authority_epoch = 9;
  ASSERT_TRUE(enqueue_authoritative_game_command(5, place_at({40, 3}), 0, 0, 0, 0, {}, 0));
  ASSERT_TRUE(enqueue_authoritative_game_command(5, place_at({41, 3}), 1234, 0, 0, 0, {}, 0));
  ASSERT_EQ(queue().count, 2);
  // The reference points into the queue's array, so it is taken only after both commands are in.
  const AuthenticatedGameCommand& first = queue()[0];
  EXPECT_NE(first.request_id, 0u) << "request id 0 is replaced by a fresh id";
  EXPECT_EQ(queue()[1].request_id, 1234u) << "a given request id is kept";
  EXPECT_EQ(first.target_unit_id, unit->id);
  EXPECT_EQ(first.authority_epoch, 9u);
  EXPECT_EQ(first.topology_revision, simulation_topology_revision);
  EXPECT_EQ(first.source_node_id.view(), simulation_command_port.local_node_id());
  EXPECT_EQ(first.source_lease_token, simulation_command_port.current_game_node_lease_token());
  EXPECT_EQ(first.actor_id, 5u);
}

TEST_F(Command_Queue_Test, EveryDrainedCommandYieldsOneResultInQueueOrder) {
  ASSERT_TRUE(enqueue_authoritative_game_command(5, stockpile_at({1, 1}), 0, 0, 0, 0, {}, 0));
  ASSERT_TRUE(enqueue_authoritative_game_command(5, stockpile_at({2, 1}), 0, 0, 0, 0, {}, 0));
  // Actor 6 differs from the two before it, so the result and the host's last result can be traced
  // to this command.
  ASSERT_TRUE(enqueue_authoritative_game_command(6, stockpile_at({3, 1}), 0, 0, 0, 0, {}, 0));
  queue()[2].authority_epoch = 999;  // resolved against an epoch the unit no longer has

  // The return value counts drained commands, refused ones included: two run and one is rejected,
  // which makes 3.
  EXPECT_EQ(drain_authoritative_game_commands(), 3);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].result.ok);
  EXPECT_TRUE(results[1].result.ok);
  EXPECT_FALSE(results[2].result.ok);
  EXPECT_EQ(results[2].result.error, AuthoritativeCommandError::INVALID_COMMAND);
  EXPECT_EQ(results[2].result.actor_id, 6u);
  EXPECT_EQ(results[2].result.type, GameCommandType::CREATE_STOCKPILE);
  // Two and not three: the refused command never reached the executor, so the store was not asked
  // to write it.
  EXPECT_EQ(executed.size(), 2u);
  EXPECT_EQ(queue().count, 0) << "the drain empties the queue";
  EXPECT_EQ(game_simulation.authoritative_host.last_result.actor_id, 6u) << "last result is the last command's";

  results.clear();
  EXPECT_EQ(drain_authoritative_game_commands(), 0);
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(game_simulation.authoritative_host.last_result.actor_id, 6u) << "an empty drain leaves it";
}

// Each row queues a command that is valid at that moment, changes one thing through `between`,
// then drains. What the drain answers therefore depends on that one change, or on the area in the
// last two rows.
TEST_F(Command_Queue_Test, DrainRejectsWhatNoLongerMatchesItsTarget) {
  using E = AuthoritativeCommandError;
  // `error` is the result: INVALID_COMMAND when the drain refuses, else the executor's own.
  // Reaping an area without wheat finds nothing: NO_VALID_TARGETS comes only from its executor.
  struct Row {
    const char* name;
    GameCommand command;
    // Receives both sides of the drain's comparison, the queued command and its unit, so a row can
    // alter either. The lambdas capture nothing and reach other state through globals.
    void (*between)(AuthenticatedGameCommand& queued, SimulationUnit* unit);
    E error;
    // How many stockpile writes the row should cause: 1 when the command runs, 0 when it is
    // refused or is no stockpile command.
    size_t stockpiles;
  };
  // Only the first row really makes a stockpile, on {3, 3}; the refused ones can share {4, 3}
  // because nothing is ever made there. For the areas the unit ends at tile 63, so {62, 63} is
  // still inside while x = 64 is one tile too far.
  const Row rows[] = {
      {"unchanged", stockpile_at({3, 3}), [](AuthenticatedGameCommand&, SimulationUnit*) {}, E::NONE, 1},
      {"unit epoch changed", stockpile_at({4, 3}), [](AuthenticatedGameCommand&, SimulationUnit* u) { u->authority_epoch++; },
       E::INVALID_COMMAND, 0},
      {"topology revision changed", stockpile_at({4, 3}),
       [](AuthenticatedGameCommand&, SimulationUnit*) { simulation_topology_revision++; }, E::INVALID_COMMAND, 0},
      {"unit no longer ready", stockpile_at({4, 3}), [](AuthenticatedGameCommand&, SimulationUnit* u) { u->ready = false; },
       E::INVALID_COMMAND, 0},
      {"forwarded with request id 0", stockpile_at({4, 3}), [](AuthenticatedGameCommand& q, SimulationUnit*) { q.request_id = 0; },
       E::INVALID_COMMAND, 0},
      {"source node no longer live here", stockpile_at({4, 3}),
       [](AuthenticatedGameCommand&, SimulationUnit*) { game_simulation.runtime.persistent_id_allocator.node_id = "renamed"; },
       E::INVALID_COMMAND, 0},
      {"lease token 0", stockpile_at({4, 3}), [](AuthenticatedGameCommand& q, SimulationUnit*) { q.source_lease_token = 0; },
       E::INVALID_COMMAND, 0},
      {"area inside the unit", make_reap_wheat_area_command({5, 7}, {62, 63}),
       [](AuthenticatedGameCommand&, SimulationUnit*) {}, E::NO_VALID_TARGETS, 0},
      {"area crossing the unit's edge", make_reap_wheat_area_command({5, 7}, {64, 3}),
       [](AuthenticatedGameCommand&, SimulationUnit*) {}, E::INVALID_COMMAND, 0},
  };
  Captured_Log log;
  // The rejection messages counted after the loop are logged under this subsystem, so its flag
  // must be on before the first drain.
  project_logger_data.enabled_user_flags |= Log_Subsystem::TASKS;
  for (const Row& row : rows) {
    executed.clear();
    results.clear();
    // Kept so that a row which raises the epoch can be undone after its drain.
    u64 epoch = unit->authority_epoch;
    ASSERT_TRUE(enqueue_authoritative_game_command(5, row.command, 0, 0, 0, 0, {}, 0)) << row.name;
    // The previous row's drain emptied the queue, so this row's command is at index 0. The
    // reference is used only until the drain below.
    AuthenticatedGameCommand& queued = queue()[0];
    std::string node_id = game_simulation.runtime.persistent_id_allocator.node_id;
    row.between(queued, unit);
    drain_authoritative_game_commands();
    // Restored straight after the drain and before the assertion, since a failing ASSERT leaves
    // the test at once and would leave the node renamed.
    game_simulation.runtime.persistent_id_allocator.node_id = node_id;
    ASSERT_EQ(results.size(), 1u) << row.name;
    EXPECT_EQ(results[0].result.error, row.error) << row.name;
    EXPECT_EQ(results[0].result.ok, row.error == E::NONE) << row.name;
    EXPECT_EQ(executed.size(), row.stockpiles) << row.name;
    // Puts back what a row may have changed; otherwise the next command would be queued for, or
    // checked against, a unit already altered.
    unit->authority_epoch = epoch;
    unit->ready = true;
    simulation_topology_revision = 1;
  }
  // Six stockpile rows are refused: epoch, topology, readiness, request id, source node and lease
  // token. The area crossing the edge is refused too, but it is a reap command and so does not
  // match this text.
  EXPECT_EQ(log.count_containing("command rejected type=CREATE_STOCKPILE actor=5 error=INVALID_COMMAND"), 6u);
}

// A command refused at the drain answers its player as refused in its own answer kind; the zero
// codes of the exchange and loan answers would read as success.
TEST_F(Command_Queue_Test, ADrainRefusalAnswersAsRefused) {
  struct Row {
    const char* name;
    GameCommand command;
    // Picks the answer field that belongs to the row's command. Each kind has its own enumeration,
    // so both sides are compared as int to fit in one table.
    int (*code)(const AuthoritativeCommandResult&);
    int refused;
  };
  const Row rows[] = {
      {"a deposit", make_exchange_deposit_command({10, 10}, 44, &type_info_Berry, 2),
       [](const AuthoritativeCommandResult& r) { return int(r.exchange_result); },
       int(EXCHANGE_ACTION_RESULT::INVALID_REQUEST)},
      {"a loan application", make_apply_for_loan_command(100, 30, 5),
       [](const AuthoritativeCommandResult& r) { return int(r.loan_application_result); },
       int(LOAN_APPLICATION_RESULT::INTERNAL_FAILURE)},
      {"a repayment", make_repay_loan_command(7, 10),
       [](const AuthoritativeCommandResult& r) { return int(r.loan_repayment_result); },
       int(LOAN_REPAYMENT_RESULT::INTERNAL_FAILURE)},
      {"a contract acceptance", make_accept_player_contract_command(3),
       [](const AuthoritativeCommandResult& r) { return int(r.player_contract_result); },
       int(PLAYER_CONTRACT_ACTION_RESULT::REQUEST_NOT_QUEUED)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    results.clear();
    ASSERT_TRUE(enqueue_authoritative_game_command(5, row.command, 0, 0, 0, 0, {}, 0));
    // Cleared after the enqueue, because enqueue itself replaces a zero token of a local caller
    // with the current one.
    queue()[0].source_lease_token = 0;  // the source's lease no longer holds
    drain_authoritative_game_commands();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].result.ok);
    EXPECT_EQ(results[0].result.error, AuthoritativeCommandError::INVALID_COMMAND);
    // The general error is the same for each row; this checks the field the player's answer is
    // built from, which must hold a refusal of its own kind.
    EXPECT_EQ(row.code(results[0].result), row.refused);
  }
}

// Runs the same kinds of command twice, first with routing taking charge and then without. Tile
// {500, 500} lies far outside the unit's tiles 0 to 63, so no unit here holds it.
TEST_F(Command_Queue_Test, RoutingDecidesForCommandsThatAreNotHeldHere) {
  simulation_command_port.route_simulation_command_for_target = counting_routing;
  simulation_command_port.route_control_command_for_target = counting_control_routing;
  // The counters are static and keep their values when a test is repeated in the same process.
  Routing_Calls::simulation = 0;
  Routing_Calls::control = 0;

  Routing_Calls::take_charge = true;
  EXPECT_TRUE(enqueue_authoritative_game_command(5, place_at({500, 500}), 0, 0, 0, 0, {}, 0))
      << "a command held elsewhere is forwarded";
  EXPECT_EQ(Routing_Calls::simulation, 1);
  EXPECT_TRUE(enqueue_authoritative_game_command(5, make_hunt_target_command(42), 0, 0, 0, 0, {}, 0))
      << "a hunt without a target unit goes to routing to find its animal";
  EXPECT_EQ(Routing_Calls::simulation, 2);
  // The same contract command is sent again further down; only the answer of the control routing
  // differs between the two calls.
  EXPECT_TRUE(enqueue_authoritative_game_command(5, make_accept_player_contract_command(3), 0, 0, 0, 0, {}, 0))
      << "a control command while another node controls is forwarded";
  EXPECT_EQ(queue().count, 0) << "nothing forwarded is queued here";

  Routing_Calls::take_charge = false;
  EXPECT_FALSE(enqueue_authoritative_game_command(5, place_at({500, 500}), 0, 0, 0, 0, {}, 0))
      << "no unit here and routing does not take charge";
  // An area is looked up like a tile: its y range of 5 to 6 would fit the unit, but x = 500 does
  // not.
  EXPECT_FALSE(enqueue_authoritative_game_command(5, make_sow_wheat_area_command({500, 5}, {501, 6}), 0, 0, 0, 0, {}, 0));
  // A control command needs no unit on this node, so once routing declines it there is nothing
  // left to refuse it and it is queued.
  EXPECT_TRUE(enqueue_authoritative_game_command(5, make_accept_player_contract_command(3), 0, 0, 0, 0, {}, 0))
      << "this node controls: queued";
  // Only the contract command is in the queue; the two refused ones left nothing behind.
  EXPECT_EQ(queue().count, 1);
}

// A world without a store routes the commands that name a creature instead of a tile itself:
// queued for the unit that holds the creature (and, for a trade run, the exchange), refused
// otherwise, and what is queued passes the drain's checks.
TEST_F(Command_Queue_Test, AWorldWithoutAStoreQueuesHuntsAndTradeRunsForTheUnitHoldingTheirCreature) {
  // A tile is 32 units wide, so this is the centre of tile {5, 6}: x = 5 * 32 + 16 = 176 and y = 6
  // * 32 + 16 = 208.
  add_cow(unit, 42, v2(5 * 32 + 16, 6 * 32 + 16));
  unit->authority_epoch = 4;
  // The unit covers tiles 0 to 63, so {20, 40} is in it and {100, 3} is not. The trade run rows
  // differ only in this position.
  const vec2l inside{20, 40};
  const vec2l outside{100, 3};
  const struct {
    const char* name;
    GameCommand command;
    bool queued;
  } rows[] = {
      {"hunt of an animal here", make_hunt_target_command(42), true},
      {"hunt of an animal nobody holds", make_hunt_target_command(43), false},
      {"trade run with the exchange in the cart's unit", make_send_trade_run_command(42, inside, 9, &type_info_Berry), true},
      {"trade run with the exchange in no unit of the cart", make_send_trade_run_command(42, outside, 9, &type_info_Berry),
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The default command port is still in place here, so the answer comes from the storeless
    // routing and not from a replacement.
    EXPECT_EQ(enqueue_authoritative_game_command(5, row.command, 0, 0, 0, 0, {}, 0), row.queued);
    // Queued rows are drained before the loop goes on and refused rows add nothing, so the count
    // never carries over from an earlier row.
    ASSERT_EQ(queue().count, row.queued ? 1 : 0);
    if (!row.queued) continue;
    EXPECT_EQ(queue()[0].target_unit_id, unit->id);
    EXPECT_EQ(queue()[0].authority_epoch, 4u);
    EXPECT_EQ(queue()[0].topology_revision, simulation_topology_revision);
    EXPECT_EQ(queue()[0].source_node_id.view(), simulation_command_port.local_node_id());
    results.clear();
    drain_authoritative_game_commands();
    ASSERT_EQ(results.size(), 1u);
    // The executor may still refuse, since animal 42 is a cow and is also named as the cart. The
    // test only asks that the answer is not the drain's own refusal.
    EXPECT_NE(results[0].result.error, AuthoritativeCommandError::INVALID_COMMAND)
        << "the drain's checks pass and the command's own executor answers";
  }
}

TEST_F(Command_Queue_Test, ControlCommandsAreRefusedAtTheDrainOffTheControlNode) {
  // Enqueue still accepts the command; this answer matters at the drain, which asks again because
  // control may have moved while the command waited.
  simulation_command_port.control_commands_allowed_here = [] { return false; };
  Player* player = get_player(5);
  // A copy, so that it keeps the old values if the command changes the player's own timetable.
  PlayerTimetable before = player->timetable;
  ASSERT_TRUE(enqueue_authoritative_game_command(5, make_set_player_timetable_command(player_timetable_default()), 0, 0, 0,
                                                 0, {}, 0));
  drain_authoritative_game_commands();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].result.error, AuthoritativeCommandError::INVALID_COMMAND);
  EXPECT_TRUE(player_timetable_equal(player->timetable, before));
}

// Goes through `execute`, as enqueue would already turn NONE away. The executor table has one row
// for each value below GAME_COMMAND_TYPE_COUNT, so a type equal to the count must be refused
// before the table is indexed.
TEST_F(Command_Queue_Test, DispatcherRefusesUnknownTypes) {
  struct Row {
    const char* name;
    GameCommandType type;
  };
  const Row rows[] = {{"NONE", GameCommandType::NONE},
                      {"one past the last command", static_cast<GameCommandType>(GAME_COMMAND_TYPE_COUNT)},
                      {"value 255", static_cast<GameCommandType>(255)}};
  for (const Row& row : rows) {
    GameCommand command{};
    command.type = row.type;
    AuthoritativeCommandResult result = execute(5, command);
    EXPECT_FALSE(result.ok) << row.name;
    EXPECT_EQ(result.error, AuthoritativeCommandError::INVALID_COMMAND) << row.name;
    EXPECT_EQ(result.object_count, 0) << row.name;
  }
}

TEST_F(Command_Queue_Test, TimetableCommand) {
  // Static so that the lambda below can read it without a capture.
  static bool persist_ok = true;
  // The initialiser above runs only once per process, and the test ends with the flag false, so a
  // repeated run needs it set again.
  persist_ok = true;
  player_store_port.persist_player_timetable = [](Player*) { return persist_ok; };
  Player* player = get_player(5);
  player->timetable = player_timetable_default();
  // A known starting point: a refused update must leave the revision at 3 and an accepted one must
  // move it to 4.
  player->timetable_revision = 3;

  PlayerTimetable one_none = player_timetable_default();
  // One empty slot is enough to make the whole timetable invalid; nothing of it is applied.
  one_none.slots[4] = QUORL_TIMETABLE_ACTIVITY::NONE;
  AuthoritativeCommandResult refused = run(5, make_set_player_timetable_command(one_none));
  EXPECT_EQ(refused.error, AuthoritativeCommandError::INVALID_TIMETABLE);
  EXPECT_EQ(player_timetable_update_result_from(refused), PLAYER_TIMETABLE_UPDATE_RESULT::INVALID_TIMETABLE);
  EXPECT_TRUE(player_timetable_equal(player->timetable, player_timetable_default()));
  EXPECT_EQ(player->timetable_revision, 3u);

  PlayerTimetable sleepy = player_timetable_default();
  sleepy.slots[12] = QUORL_TIMETABLE_ACTIVITY::SLEEP;
  AuthoritativeCommandResult accepted = run(5, make_set_player_timetable_command(sleepy));
  EXPECT_TRUE(accepted.ok);
  // The result names the player whose timetable changed, here player 5, as its one object.
  EXPECT_EQ(accepted.object_id, 5u);
  EXPECT_EQ(accepted.object_count, 1);
  EXPECT_EQ(player_timetable_update_result_from(accepted), PLAYER_TIMETABLE_UPDATE_RESULT::OK);
  EXPECT_TRUE(player_timetable_equal(player->timetable, sleepy));
  EXPECT_EQ(player->timetable_revision, 4u);

  // Adding one to the largest u64 wraps to 0. The executor steps over 0, so the next revision is
  // 1.
  player->timetable_revision = ~0ull;
  // From here the store refuses the write. The player keeps the new timetable and the new revision
  // in memory, and the command still answers PERSISTENCE_FAILED.
  persist_ok = false;
  AuthoritativeCommandResult unstored = run(5, make_set_player_timetable_command(player_timetable_default()));
  EXPECT_EQ(unstored.error, AuthoritativeCommandError::PERSISTENCE_FAILED);
  EXPECT_EQ(player_timetable_update_result_from(unstored), PLAYER_TIMETABLE_UPDATE_RESULT::PERSISTENCE_FAILED);
  EXPECT_EQ(player->timetable_revision, 1u) << "the revision skips 0 after the maximum";
  EXPECT_TRUE(player_timetable_equal(player->timetable, player_timetable_default())) << "kept in memory";

  // Actor 8 was never added to the players table, which gives a different answer from actor 0
  // below, who is no valid actor at all.
  AuthoritativeCommandResult stranger = run(8, make_set_player_timetable_command(player_timetable_default()));
  EXPECT_EQ(player_timetable_update_result_from(stranger), PLAYER_TIMETABLE_UPDATE_RESULT::MISSING_PLAYER);
  EXPECT_EQ(execute(0, make_set_player_timetable_command(player_timetable_default())).error,
            AuthoritativeCommandError::INVALID_ACTOR);
}

TEST_F(Command_Queue_Test, LoanCommandsCarryTheLoanAnswers) {
  // The store's finance operations: it has answered every application already (above 100 too
  // high, else approved and projected as loan <request id>) and knows only loan 31.
  economy_store_port.originate_loan = [](u64 request_id, u64 owner_id, s64 amount, s64, s64, LOAN_APPLICATION_RESULT,
                                         const PlayerLoan*) {
    // The limit is 100 inclusive: the application for 50 passes and the one for 500 is turned
    // down.
    if (amount > 100) return Loan_Origination_Outcome{LOAN_APPLICATION_RESULT::AMOUNT_TOO_HIGH, true};
    PlayerLoan loan{};
    // The request id doubles as the loan id, so the test knows beforehand that request 31 becomes
    // loan 31.
    loan.id = static_cast<player_loan_id>(request_id);
    loan.owner_id = static_cast<player_id>(owner_id);
    loan.status = LOAN_STATUS::ACTIVE;
    // Puts the approved loan in the runtime table, where get_player_loan finds it afterwards.
    player_loans.set(request_id, loan);
    return Loan_Origination_Outcome{LOAN_APPLICATION_RESULT::OK, true};
  };
  economy_store_port.repay_loan = [](u64, u64, u64 loan_id, s64) {
    return loan_id == 31 ? LOAN_REPAYMENT_RESULT::PARTIAL : LOAN_REPAYMENT_RESULT::UNKNOWN_LOAN;
  };
  // The fixture's `execute` leaves the request id at 0, which a loan application may not have.
  // This variant sets the id and skips the queue, so the executor sees exactly the given number.
  auto requested = [](u64 actor, const GameCommand& command, u64 request_id) {
    AuthenticatedGameCommand queued{};
    queued.actor_id = actor;
    queued.command = command;
    queued.request_id = request_id;
    return execute_authoritative_game_command(queued);
  };
  AuthoritativeCommandResult granted = requested(5, make_apply_for_loan_command(50, 10, 5), 31);
  EXPECT_TRUE(granted.ok);
  EXPECT_EQ(granted.object_id, 31u);
  EXPECT_EQ(granted.object_count, 0);
  ASSERT_NE(get_player_loan(31), nullptr);
  AuthoritativeCommandResult too_high = requested(5, make_apply_for_loan_command(500, 10, 5), 32);
  // The store's precise reason stays in the loan answer, while the general error only says
  // INVALID_COMMAND. A caller who wants the reason has to read the loan field.
  EXPECT_EQ(too_high.loan_application_result, LOAN_APPLICATION_RESULT::AMOUNT_TOO_HIGH);
  EXPECT_EQ(too_high.error, AuthoritativeCommandError::INVALID_COMMAND);
  EXPECT_EQ(too_high.object_id, 0u);
  // The store function would approve an amount of 50, so the failure comes from the missing
  // request id and not from the store.
  EXPECT_EQ(execute(5, make_apply_for_loan_command(50, 10, 5)).loan_application_result,
            LOAN_APPLICATION_RESULT::INTERNAL_FAILURE)
      << "an application without a request id";
  EXPECT_TRUE(requested(5, make_repay_loan_command(31, 5), 33).ok) << "a partial repayment is ok";
  // Number 32 was the request id of the application that was too high. It never became a loan, so
  // it cannot be repaid.
  AuthoritativeCommandResult unknown = requested(5, make_repay_loan_command(32, 5), 34);
  EXPECT_EQ(unknown.loan_repayment_result, LOAN_REPAYMENT_RESULT::UNKNOWN_LOAN);
  EXPECT_EQ(unknown.error, AuthoritativeCommandError::INVALID_COMMAND);
  // The store would answer PARTIAL for loan 31, so the missing actor is what stops this. The loan
  // answer is set to a failure as well, so that it does not read as success.
  AuthoritativeCommandResult no_actor = execute(0, make_repay_loan_command(31, 5));
  EXPECT_EQ(no_actor.error, AuthoritativeCommandError::INVALID_ACTOR);
  EXPECT_EQ(no_actor.loan_repayment_result, LOAN_REPAYMENT_RESULT::INTERNAL_FAILURE);
}
