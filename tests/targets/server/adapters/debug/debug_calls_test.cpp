// The debug calls on the real database and a real world, through the procedure table the
// dispatcher uses: the operator's switch and list (a refusal logs, counts and changes nothing),
// the world clock's bounds and its day arithmetic with the broadcast, the silent item spawns,
// the account names, the finished exchange, and the world reset's refusals: a failing
// schema drop and a node of a cluster.
#include "targets/server/adapters/debug/debug_calls.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "engine/socket/socket.h"
#include "game/block/block_getters.h"
#include "game/domain/players.h"
#include "game/simulation/simulation_ports.h"
#include "game/world/world_tiles.h"
#include "game/simulation/simulation_tick.h"
#include "support/log_capture.h"
#include "support/test_client/test_client.h"
#include "targets/server/adapters/sessions/client_context.h"
#include "targets/server/adapters/sessions/session_dispatch.h"
#include "targets/server/adapters/sessions/session_network.h"
#include "targets/server/adapters/sessions/session_peer.h"
#include "targets/server/database/captured_log_text.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/postgres_backend/database_startup_caches.h"
#include "targets/server/database/task_store_fixture.h"
#include "targets/server/runtime_state.h"
#include "targets/server/server_accounts.h"

namespace debug_calls_test {

// Must stay equal to the fixture's OWNER: gated_calls() stands outside the fixture class and names
// the player through this constant, while expected texts further down spell it out as "player 7"
// and "7 at".
constexpr u64 OWNER_ID = 7;  // the fixture's player, named "owner"
constexpr u64 OTHER = 8;
using Bytes = std::vector<u8>;

// Every message the sessions sent, with its peer.
std::vector<std::pair<Socket_Peer*, Bytes>> sent;

// Runs the server's session layer and debug calls inside the test process, with no real socket:
// two peers are connected through the session event handler, put straight into the logged-in
// state, and what the sessions send them lands in `sent`. Only "owner" is on the debug list, so
// "other" serves as the refused caller and as a second receiver of broadcasts. Much of the state
// is global, so what SetUp replaces TearDown has to put back.
class Debug_Calls_Test : public Task_Store_Test {
 protected:
  // Static functions do not chain by themselves, so the base's suite set-up is called by name
  // before the block and entity registrations, which are made once for the suite and not per test.
  static void SetUpTestSuite() {
    Item_Runtime_Test::SetUpTestSuite();
    register_block_cdos();
    register_entity_cdos();
  }

  void SetUp() override {
    Task_Store_Test::SetUp();
    // A skip or fatal failure in the base only returns from the base's own SetUp. Without this
    // check the lines below would go on to connect to a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    // Both are globals. The copies must be taken before install_debug_calls() and the clock
    // assignment at the end of SetUp, or TearDown would restore the test's values.
    saved_clock_ = game_simulation.world_clock;
    saved_procedures_ = rpc_client_procedures;
    ASSERT_TRUE(db_connect(server_database, url()).ok);
    ASSERT_TRUE(refresh_server_accounts(false));  // "owner" (7) and "other" (8), with their names
    // Starting from a default config leaves the node fields unset, which matters because the world
    // reset is refused on a cluster node. The list holds account names while callers carry ids,
    // hence the account refresh before it.
    server_config = Server_Config{};
    server_config.debug_calls = true;
    server_config.debug_players = {"owner"};
    install_debug_calls();

    // `sent` outlives each test, so messages of an earlier one are dropped before the recorder
    // goes in.
    sent.clear();
    // The bytes are copied because the pointer is only lent for the call, and the tests read them
    // later. Returning true reports each send as successful.
    session_transport.send = [](Socket_Peer* peer, const void* data, s64 size) {
      sent.emplace_back(peer, Bytes(static_cast<const u8*>(data), static_cast<const u8*>(data) + size));
      return true;
    };
    // The peers are plain members with no connection behind them, so closing one must not reach
    // the real transport.
    session_transport.close = [](Socket_Peer*, u32) {};
    for (Socket_Peer* peer : {&owner_peer, &other_peer}) {
      peer->state = Socket_Peer_State::CONNECTED;
      // The connect event has to come before the session_of() calls below, which write through the
      // session they get for the peer. State and player id are then set directly, in place of a
      // hello and login exchange.
      event(Socket_Event_Type::CONNECT, peer);
      host.peers.push_back(peer);
    }
    session_of(&owner_peer)->state = SESSION_STATE::LOGGED_IN;
    session_of(&owner_peer)->player_id = OWNER;
    session_of(&other_peer)->state = SESSION_STATE::LOGGED_IN;
    session_of(&other_peer)->player_id = OTHER;
    server_client_host = &host;
    // Day 3 at 500 seconds, which is 259700. A day other than 0 lets a test tell a call that keeps
    // the current day from one that starts the count again.
    game_simulation.world_clock = {3 * 86400.0 + 500, 1.0};
  }

  void TearDown() override {
    // Disconnects go first, while the host pointer, the recording transport and the database
    // connection are still in place for whatever the session layer does on a disconnect. The peers
    // are members of this fixture, so no session should outlive them.
    for (Socket_Peer* peer : host.peers) event(Socket_Event_Type::DISCONNECT, peer);
    server_client_host = nullptr;
    session_transport = default_session_transport();
    rpc_client_procedures = saved_procedures_;
    server_config = Server_Config{};
    game_simulation.world_clock = saved_clock_;
    server_runtime_state = Server_Runtime_State{};
    // The caches are reset while the connection is still open, and the base, which was set up
    // first, is torn down after everything built on it.
    db_reset_runtime_caches(server_database);
    db_disconnect(server_database);
    Task_Store_Test::TearDown();
    reset_temporary_storage();
  }

  static void event(Socket_Event_Type type, Socket_Peer* peer) {
    Socket_Event e;
    e.type = type;
    e.peer = peer;
    process_session_network_event(&e);
  }

  // Only two peers exist: an id other than OWNER is given other_peer. The player is looked up on
  // each call, so build a new context rather than keep one across a change to the players.
  Client_Context caller(u64 id = OWNER) {
    return {id == OWNER ? &owner_peer : &other_peer, id, get_player(id)};
  }

  // The messages sent, as "<peer>:<call id>" (e.g. "other:WORLD_CLOCK_SNAPSHOT") or, for a
  // replication record, "<peer>:REPLICATION".
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& [peer, bytes] : sent) {
      const char* who = peer == &owner_peer ? "owner" : "other";
      // The first byte separates a replication record from a call, and server_call_id() is asked
      // only about the latter. The empty check keeps bytes[0] from reading past an empty message.
      const bool record = !bytes.empty() && bytes[0] == u8(PACKET_TYPE::REPLICATION);
      out.push_back(record ? tprint("%:REPLICATION", who) : tprint("%:%", who, server_call_id(bytes)));
    }
    return out;
  }
  static std::pair<f64, f64> clock_snapshot(const Bytes& bytes) {
    f64 values[2] = {};
    // The two doubles start at byte 3, so a full snapshot needs at least 3 + 16 = 19 bytes; a
    // shorter message yields {0, 0}. memcpy is used because that offset is not aligned for a
    // double.
    if (bytes.size() >= 3 + sizeof values) std::memcpy(values, bytes.data() + 3, sizeof values);
    return {values[0], values[1]};
  }

  // What a refused call must leave as it was: the clock, the messages, the command queue, the
  // journals, the accounts and the item and block rows of the world.
  std::string world_state() {
    // A change may be journalled by the authoritative host or by a simulation unit, so the counts
    // are added up. Comparing only one journal would miss a change recorded in another.
    s64 journalled = game_simulation.authoritative_host.committed_changes.changes.count;
    for_each_simulation_unit([&](SimulationUnit& each) { journalled += each.committed_changes.changes.count; });
    return tprint("clock=% rate=% sent=% queued=% journalled=% players=% users=% blocks=%",
                  game_simulation.world_clock.elapsed_game_seconds, game_simulation.world_clock.rate_multiplier,
                  sent.size(), game_simulation.authoritative_host.pending_commands.count, journalled,
                  authoritative_players.count(), table_text("users"), tilemap.block_to_chunk.count());
  }

  std::string migrations() { return sql("SELECT string_agg(version::text, ',' ORDER BY version) FROM schema_migrations"); }

  Socket_Host host{};
  Socket_Peer owner_peer{};
  Socket_Peer other_peer{};
  WorldClock saved_clock_{};
  Rpc_Client_Procedures saved_procedures_{};
};

// One valid call of each gated kind, as a player's client would make it.
struct Gated_Call {
  const char* name;
  std::function<void(const Client_Context&)> call;
};
// Each lambda reads rpc_client_procedures when it runs, not when the list is built, so it reaches
// whatever table is installed at that moment. The names are the ones expected in the refusal log
// line.
std::vector<Gated_Call> gated_calls() {
  return {
      {"DEBUG_CLEAR_WORLD", [](const Client_Context& c) { rpc_client_procedures.debug_clear_world(c); }},
      {"DEBUG_CREATE_PLAYER",
       [](const Client_Context& c) {
         RpcClientDebugCreatePlayerArgs args{};
         args.username = string_view_of("newcomer");
         rpc_client_procedures.debug_create_player(c, args);
       }},
      {"DEBUG_PLACE_BUILT_EXCHANGE",
       [](const Client_Context& c) { rpc_client_procedures.debug_place_built_exchange(c, {OWNER_ID, {5, 5}}); }},
      {"DEBUG_SET_WORLD_CLOCK", [](const Client_Context& c) { rpc_client_procedures.debug_set_world_clock(c, {7200, 2}); }},
      {"DEBUG_SPAWN_ENTITY",
       [](const Client_Context& c) {
         rpc_client_procedures.debug_spawn_entity(c, {OWNER_ID, ENTITY_TYPE::COW, {4, 4}});
       }},
      {"DEBUG_SPAWN_ITEMS",
       [](const Client_Context& c) {
         rpc_client_procedures.debug_spawn_items(c, {OWNER_ID, ITEM_TYPE(1), 5, {3, 3}});
       }},
      {"SPAWN_ENTITY", [](const Client_Context& c) { rpc_client_procedures.spawn_entity(c, {ENTITY_TYPE::PIG, {6, 6}}); }},
      {"SPAWN_QUORL", [](const Client_Context& c) { rpc_client_procedures.spawn_quorl(c, {{7, 7}}); }},
  };
}

// Two gates times eight calls make 16 refusals. Each one is compared with the world as it was just
// before that call, so a failure points at a single call through the trace.
TEST_F(Debug_Calls_Test, EveryGatedCallIsRefusedWhenSwitchedOffOrFromAPlayerNotListed) {
  struct Gate {
    const char* name;
    bool on;
    u64 caller;
  };
  const Gate gates[] = {{"switched off, even for a listed player", false, OWNER}, {"on, a player not listed", true, OTHER}};
  // The fixture does not reset this counter, so the test starts from its present value and counts
  // on from there instead of expecting 1.
  u64 refused = debug_calls_refused_total();
  for (const Gate& gate : gates) {
    for (const Gated_Call& call : gated_calls()) {
      SCOPED_TRACE(tprint("% / %", gate.name, call.name));
      server_config.debug_calls = gate.on;
      const std::string before = world_state();
      Captured_Log log;
      call.call(caller(gate.caller));
      // A world reset is carried out here and not inside the call. Running the pending step after
      // each refusal shows that a refused DEBUG_CLEAR_WORLD left no reset waiting.
      run_pending_debug_clear_world();
      // Counted every time; logged the first few times, then at powers of two.
      EXPECT_EQ(debug_calls_refused_total(), ++refused);
      std::vector<std::string> expected;
      // The schedule follows the total over all call kinds, not a count per kind. Starting from 0,
      // the refusals 1, 2, 3, 4, 8 and 16 would be logged and the other ten only counted.
      if (should_log_repeated_failure(refused))
        expected.push_back(tprint("[Warning] [Network] Refusing debug call % from player % refused_total=%.\n", call.name,
                                  gate.caller, refused));
      EXPECT_EQ(log.texts(), expected);
      EXPECT_EQ(world_state(), before);
    }
  }
  // The same calls from the listed player with the switch on get past the gate.
  server_config.debug_calls = true;
  for (const Gated_Call& call : gated_calls()) {
    if (std::string(call.name) == "DEBUG_CLEAR_WORLD") continue;  // a reset of its own below
    SCOPED_TRACE(call.name);
    Captured_Log log;
    call.call(caller(OWNER));
    // Only the gate is checked here; what each call then does is left to the tests below.
    EXPECT_EQ(log.count_containing("Refusing debug call"), 0u) << log_dump(log);
  }
  EXPECT_EQ(debug_calls_refused_total(), refused);
}

TEST_F(Debug_Calls_Test, TheWorldClockTakesATimeOfTheCurrentDayWithinItsBounds) {
  const f64 nan = std::numeric_limits<f64>::quiet_NaN();
  const f64 day3 = 3 * 86400.0;
  struct Row {
    const char* name;
    f64 day_seconds;
    f64 rate;
    bool accepted;
    f64 elapsed;  // when accepted
  };
  // Both bounds are inclusive: 86400 and a rate of 10 pass, 86400.5 and 10.5 do not. A time of
  // 86400 wraps to 0 within the day, giving 3 * 86400 + 0 = 259200 and not the start of day 4,
  // 345600. The NaN rows matter because every ordered comparison with NaN is false, so a check
  // that only asks "below 0 or above the limit" would let it through.
  const Row rows[] = {
      {"a time of the current day", 7200, 1, true, day3 + 7200},
      {"the day's length is the start of the same day", 86400, 10, true, day3},
      {"the clock stopped", 0, 0, true, day3},
      {"past the day's length", 86400.5, 1, false, 0},
      {"past the rate's bound", 7200, 10.5, false, 0},
      {"a negative time", -0.5, 1, false, 0},
      {"a negative rate", 7200, -1, false, 0},
      {"NaN time", nan, 1, false, 0},
      {"NaN rate", 7200, nan, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clock, sync time and messages are set again for each row, so a value accepted in one row
    // cannot pass for the result of the next.
    game_simulation.world_clock = {day3 + 500, 1.0};
    server_runtime_state.t = 1234.5;
    server_runtime_state.server_last_world_clock_sync = 0;
    sent.clear();
    Captured_Log log;
    rpc_client_procedures.debug_set_world_clock(caller(), {row.day_seconds, row.rate});
    if (!row.accepted) {
      EXPECT_EQ(log.count_containing(tprint("Rejected debug world-clock day=% rate=% from player 7.", row.day_seconds, row.rate)), 1u)
          << log_dump(log);
      EXPECT_EQ(game_simulation.world_clock.elapsed_game_seconds, day3 + 500);
      EXPECT_EQ(game_simulation.world_clock.rate_multiplier, 1.0);
      EXPECT_TRUE(sent.empty());
      continue;
    }
    // Exact comparison of doubles is fine here, since the expected times are whole numbers that a
    // double holds exactly.
    EXPECT_EQ(game_simulation.world_clock.elapsed_game_seconds, row.elapsed);
    EXPECT_EQ(game_simulation.world_clock.rate_multiplier, row.rate);
    // Broadcast at once to every logged-in player, and the periodic one counts from now.
    EXPECT_EQ(calls(), (std::vector<std::string>{"owner:WORLD_CLOCK_SNAPSHOT", "other:WORLD_CLOCK_SNAPSHOT"}));
    for (const auto& [peer, bytes] : sent) EXPECT_EQ(clock_snapshot(bytes), std::make_pair(row.elapsed, row.rate));
    EXPECT_EQ(server_runtime_state.server_last_world_clock_sync, 1234.5);
  }
}

TEST_F(Debug_Calls_Test, ItemSpawnsWithoutAKindOrACountDoNothingSilently) {
  // Adds up stack counts over all units, so the result does not depend on which unit holds the
  // berries or on how many stacks they were split into.
  auto berries_of = [](u64 owner) {
    s64 n = 0;
    for_each_simulation_unit([&](SimulationUnit& each) {
      for (const ItemStack& stack : each.item_pool.stacks)
        if (stack.owner_id == owner && stack.item_type == &type_info_Berry) n += stack.count;
    });
    return n;
  };
  const ITEM_TYPE berry = item_type_to_index(&type_info_Berry);
  struct Row {
    const char* name;
    u64 owner;
    ITEM_TYPE kind;
    s64 count;
    const char* line;  // "" when silent
    s64 berries;       // the owner's afterwards
  };
  // The world is not emptied between rows, so the berry counts are running totals. The only row
  // that spawns comes last, and its 5 also shows that no earlier row gave that owner anything.
  const Row rows[] = {
      {"count 0", OWNER, berry, 0, "", 0},
      {"a negative count", OWNER, berry, -3, "", 0},
      {"kind byte 0", OWNER, ITEM_TYPE(0), 5, "", 0},
      {"kind byte 13", OWNER, ITEM_TYPE(13), 5, "", 0},
      {"an unknown owner", 99, berry, 5, "debug_spawn_items: unknown owner 99.", 0},
      {"five berries for another player", OTHER, berry, 5, "debug_spawn_items: Berry x5 for player 8 at (3, 3)", 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Captured_Log log;
    rpc_client_procedures.debug_spawn_items(caller(), {row.owner, row.kind, row.count, {3, 3}});
    // A silent row demands an entirely empty log, not merely the absence of one text.
    if (std::string(row.line).empty()) {
      EXPECT_TRUE(log.texts().empty()) << log_dump(log);
    } else {
      EXPECT_EQ(log.count_containing(row.line), 1u) << log_dump(log);
    }
    EXPECT_EQ(berries_of(row.owner), row.berries);
  }
  EXPECT_EQ(journal(unit).size(), 1u) << "the one spawn is journalled";
}

// An existing name creates nothing but still sends the requester the player's record and
// everyone its directory entry; a name no login could use is refused before the store; a new one is made.
TEST_F(Debug_Calls_Test, AccountsAreMadeOnlyForNewUsableNames) {
  struct Row {
    const char* name;
    std::string username;
    const char* line;
    const char* users_added;  // the names of the rows made, comma-separated
    bool answered;            // records to the requester and the entry to everyone
  };
  const Row rows[] = {
      {"an existing name", "other", "debug_create_player: 'other' exists already (id=8).", "", true},
      {"4096 bytes", std::string(4096, 'n'),
       "debug_create_player: refusing a user name of 4096 bytes: not a valid account name.", "", false},
      {"an empty name", "", "debug_create_player: refusing a user name of 0 bytes", "", false},
      {"a new name", "newcomer", "debug_create_player: created 'newcomer' (id=", "newcomer", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string before = sql("SELECT string_agg(username, ',' ORDER BY id) FROM users");
    sent.clear();
    Captured_Log log;
    RpcClientDebugCreatePlayerArgs args{};
    args.username = string_view_of(row.username);
    rpc_client_procedures.debug_create_player(caller(), args);
    EXPECT_EQ(log.count_containing(row.line), 1u) << log_dump(log);
    // Splits the earlier names back out of their comma-joined form and lists the users not among
    // them. With "owner,other" before and "newcomer" added, the result is "newcomer"; coalesce
    // turns the NULL of an empty aggregate into "". This relies on no account name containing a
    // comma.
    EXPECT_EQ(sql(tprint("SELECT coalesce(string_agg(username, ',' ORDER BY id), '') FROM users WHERE username NOT IN "
                         "(SELECT unnest(string_to_array('%', ',')))",
                         before)),
              row.users_added);
    if (!row.answered) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    // Whatever a new account broadcast first, the answer ends with the player's record to the
    // requester (not every player's), then the entry to each logged-in player.
    std::vector<std::string> tail = {"owner:REPLICATION", "owner:PLAYER_DIRECTORY_UPSERT"};
    tail.push_back("other:PLAYER_DIRECTORY_UPSERT");
    const std::vector<std::string> all = calls();
    // Has to be fatal: with fewer than three messages, the iterator arithmetic on the next line
    // would step before the start of the vector.
    ASSERT_GE(all.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(all.end() - s64(tail.size()), all.end()), tail);
    if (std::string(row.users_added).empty()) {
      EXPECT_EQ(all.size(), tail.size()) << "nothing else for an existing name";
    }
  }
  // The rows above looked at the database; this checks that the new account is also known in
  // memory under its name.
  ASSERT_NE(get_player(std::string_view("newcomer")), nullptr);
}

// The refused call and the accepted one use the same tile, so the lookup in between shows that an
// unknown owner leaves it free.
TEST_F(Debug_Calls_Test, APlacedExchangeIsBuiltAndJournalledAsCreated) {
  Captured_Log log;
  rpc_client_procedures.debug_place_built_exchange(caller(), {99, {5, 5}});
  EXPECT_EQ(log.count_containing("debug_place_built_exchange: unknown owner 99."), 1u);
  EXPECT_EQ(get_exchange_from_pos_raw({5, 5}), nullptr);

  rpc_client_procedures.debug_place_built_exchange(caller(), {OTHER, {5, 5}});
  Exchange* exchange = get_exchange_from_pos_raw({5, 5});
  ASSERT_NE(exchange, nullptr) << log_dump(log);
  EXPECT_EQ(exchange->block.owner_id, OTHER);
  EXPECT_FALSE(has_flag(exchange->block.state, BLOCK_STATE::BUILDING));
  EXPECT_EQ(log.count_containing(tprint("debug_place_built_exchange: exchange % built for player 8 at (5, 5)", exchange->block.id)), 1u)
      << log_dump(log);
  // The creation may be journalled by a unit or by the authoritative host, so both are scanned.
  // Exactly one entry is expected: 0 would mean the block was never recorded, 2 that it was
  // recorded twice.
  s64 created = 0;
  auto scan = [&](const CommittedChangeJournal& journal) {
    for (const CommittedWorldChange& c : journal.changes)
      created += c.kind == CommittedWorldObjectKind::BLOCK && c.id == exchange->block.id &&
                 c.operation == CommittedWorldOperation::CREATE;
  };
  for_each_simulation_unit([&](SimulationUnit& each) { scan(each.committed_changes); });
  scan(game_simulation.authoritative_host.committed_changes);
  EXPECT_EQ(created, 1);
}

TEST_F(Debug_Calls_Test, AnEntityForAnUnknownOwnerQueuesNothing) {
  // The spawn is seen as a queued command and not as an entity, because this test runs no
  // simulation tick. A refusal must leave the count alone, and the accepted call must add exactly
  // one.
  const s64 queued = game_simulation.authoritative_host.pending_commands.count;
  Captured_Log log;
  rpc_client_procedures.debug_spawn_entity(caller(), {99, ENTITY_TYPE::COW, {4, 4}});
  EXPECT_EQ(log.count_containing("debug_spawn_entity: unknown owner 99."), 1u) << log_dump(log);
  EXPECT_EQ(game_simulation.authoritative_host.pending_commands.count, queued);
  rpc_client_procedures.debug_spawn_entity(caller(), {OTHER, ENTITY_TYPE::COW, {4, 4}});
  EXPECT_EQ(log.count_containing("debug_spawn_entity: COW for player 8 at (4, 4)"), 1u) << log_dump(log);
  EXPECT_EQ(game_simulation.authoritative_host.pending_commands.count, queued + 1);
}

// A quorl for the caller at its cursor when that tile is usable, else near its spiral tile; the
// starting bundle follows at the spawn tile without a second quorl, and nothing without a tile.
TEST_F(Debug_Calls_Test, ASpawnedQuorlBringsTheStartingBundleAtItsTile) {
  // Static so that the lambda below, which captures nothing, can still write to it. It keeps its
  // contents between runs, hence the clear.
  static std::vector<std::string> bundles;
  bundles.clear();
  simulation_command_port.issue_starting_bundle_if_needed = [](u64 actor, vec2l pos, bool create) {
    bundles.push_back(tprint("% at % create=%", actor, pos, create));
    return true;
  };
  const vec2l spiral = player_spawn_tile(OWNER_ID);
  // The expected fallback is worked out with the same search, within 32 of the player's spiral
  // tile, before any row runs. Without a tile found there would be nothing to compare the second
  // row with.
  const Traversable_Tile fallback = find_traversable_tile_near(world_tile{spiral}, 32);
  ASSERT_TRUE(fallback.found);
  const std::string fallback_tile = tprint("%", vec2l(fallback.tile));
  struct Row {
    const char* name;
    vec2l cursor;
    std::string spawn;  // empty: no spawn
  };
  const std::vector<Row> rows = {
      {"a usable cursor tile", {9, 10}, "(9, 10)"},
      {"a cursor in a chunk never generated", {5000, 5000}, fallback_tile},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    bundles.clear();
    const s64 queued = game_simulation.authoritative_host.pending_commands.count;
    Captured_Log log;
    rpc_client_procedures.spawn_quorl(caller(), {row.cursor});
    // The old count is also the index of the newly appended command, so this must be fatal: the
    // next line would otherwise read an entry that may not exist.
    ASSERT_EQ(game_simulation.authoritative_host.pending_commands.count, queued + 1) << log_dump(log);
    const GameCommand& command = game_simulation.authoritative_host.pending_commands[queued].command;
    EXPECT_EQ(command.type, GameCommandType::SPAWN_ENTITY);
    EXPECT_EQ(command.spawn_entity.entity_type, ENTITY_TYPE::QUORL);
    EXPECT_EQ(tprint("%", command.spawn_entity.pos), row.spawn);
    EXPECT_EQ(bundles, (std::vector<std::string>{tprint("7 at % create=false", row.spawn)}));
    EXPECT_EQ(log.count_containing(tprint("[Server SpawnQuorl] request: player=7, cursor=%, spawn=%,", row.cursor, row.spawn)),
              1u)
        << log_dump(log);
  }
  simulation_command_port = default_simulation_command_port();
}

// A drop the server refuses stops the reset before any migration, with the players of the
// emptied world still those of before (no reload ran), and the pipelined writer running again.
TEST_F(Debug_Calls_Test, AFailingSchemaDropRunsNoMigrationAndEndsTheBarrier) {
  // Makes PostgreSQL itself refuse the DROP, so the real failure path runs. The setting belongs to
  // this connection's session and ends when TearDown disconnects.
  PQclear(db_pq_exec(server_database, "SET default_transaction_read_only = on"));
  // The writer has to be running beforehand, or finding it active at the end would say nothing
  // about the reset having brought it back.
  ASSERT_TRUE(db_async_start(server_database));
  const std::string versions = migrations();
  // Serves as a marker: this player exists only in memory, so reloading the players from the store
  // would lose it.
  authoritative_players.set(99, make_default_player(99));  // a player the store does not hold
  Captured_Log log;
  // Called directly, past the gate and the pending step, because only the handler returns whether
  // the reset succeeded.
  EXPECT_FALSE(handle_rpc_debug_clear_world());
  EXPECT_EQ(log.count_containing("db_exec_ddl failed: ERROR:  cannot execute DROP SCHEMA in a read-only transaction\n"
                                 "SQL: DROP SCHEMA public CASCADE"),
            1u)
      << log_dump(log);
  EXPECT_EQ(log.count_containing("CREATE SCHEMA"), 0u);
  EXPECT_EQ(log.count_containing("debug_clear_world: reset complete."), 0u);
  EXPECT_TRUE(server_database.async_active) << "the barrier ended";
  EXPECT_NE(get_player(99), nullptr) << "no reload ran";
  EXPECT_EQ(migrations(), versions);
}

TEST_F(Debug_Calls_Test, AClusterNodeRefusesTheResetAndChangesNothing) {
  struct Row {
    const char* name;
    std::function<void(Server_Config&)> configure;
  };
  // Each row sets a single node field, showing that any one of the three is enough to refuse the
  // reset.
  const Row rows[] = {
      {"a node id", [](Server_Config& c) { c.node_id = "node-a"; }},
      {"an advertised endpoint", [](Server_Config& c) { c.node_advertise = {"127.0.0.1", 4000}; }},
      {"seeds", [](Server_Config& c) { c.node_seeds = {{"127.0.0.1", 4001}}; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts from defaults again so that the previous row's node field does not remain and cause
    // the refusal in its place.
    server_config = Server_Config{};
    server_config.debug_calls = true;
    server_config.debug_players = {"owner"};
    row.configure(server_config);
    const std::string before = world_state() + migrations();
    Captured_Log log;
    rpc_client_procedures.debug_clear_world(caller());
    run_pending_debug_clear_world();
    // The caller is listed and the switch is on, so the gate stays quiet. The exact list shows
    // that the cluster check alone spoke, and that no step of the reset logged anything.
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"[Warning] [Database] debug_clear_world: refused on a cluster node.\n"}));
    EXPECT_EQ(world_state() + migrations(), before);
  }
}

}  // namespace debug_calls_test
