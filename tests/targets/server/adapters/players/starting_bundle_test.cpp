// The starting-bundle service on the real database and a real world: the start given once with
// its rows and account marker in one transaction and the player's record to every logged-in
// client, the refused transaction kept for retry (the frame's persistence step and the fence
// before a new game day write it again, in the order they failed), a kill at any point of the
// start leaving the store with the whole start or none of it, and the starts that fail or find
// no player.
#include "targets/server/adapters/players/starting_bundle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "engine/memory.h"
#include "engine/socket/socket.h"
#include "game/domain/game_commands.h"
#include "game/domain/players.h"
#include "game/item/item_pool.h"
#include "game/object/default_objects.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/simulation_ports.h"
#include "game/simulation/simulation_tick.h"
#include "networking/packet/packet.h"
#include "support/log_capture.h"
#include "targets/server/adapters/persistence/server_persistence.h"
#include "targets/server/adapters/sessions/session_dispatch.h"
#include "targets/server/adapters/sessions/session_network.h"
#include "targets/server/adapters/sessions/session_peer.h"
#include "targets/server/database/captured_log_text.h"
#include "targets/server/database/database_frame_flush.h"
#include "targets/server/database/postgres_backend/database_kind_registry.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/task_store_fixture.h"
#include "targets/server/runtime_state.h"

namespace starting_bundle_test {

constexpr u64 OTHER = 8;
constexpr u64 THIRD = 9;

// Every message the sessions sent, with its peer.
std::vector<std::pair<Socket_Peer*, std::vector<u8>>> sent;

// The tests compare three views of one start: the units in memory, the committed rows and the
// messages sent to the clients. They can differ, since a start may stand in memory and be shown
// while the store holds none of it.
class Starting_Bundle_Test : public Task_Store_Test {
 protected:
  // gtest calls only the SetUpTestSuite it finds through the derived fixture, and this one hides
  // the inherited one, so the item suite's setup is called by hand before the block and entity
  // defaults are registered.
  static void SetUpTestSuite() {
    Item_Runtime_Test::SetUpTestSuite();
    register_block_cdos();
    register_entity_cdos();
  }

  void SetUp() override {
    Task_Store_Test::SetUp();
    // A skip or a fatal assertion in the base SetUp only returns from that function. Without this
    // check the code below would go on to use db() after a setup that did not finish.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(db_seed_block_types(db()).ok);
    sql(tprint("INSERT INTO users (id, username, password, firstname, lastname, email) "
               "VALUES (%, 'third', '', 'a', 'b', 'e')",
               THIRD));
    authoritative_players.set(OTHER, make_default_player(OTHER));
    authoritative_players.set(THIRD, make_default_player(THIRD));
    // The store records each marker it takes and refuses those of the players listed.
    sql("CREATE TABLE marker_attempts (n serial PRIMARY KEY, id bigint NOT NULL); "
        "CREATE TABLE refused_markers (id bigint PRIMARY KEY); "
        "CREATE FUNCTION watch_marker() RETURNS trigger AS $$ BEGIN "
        "IF EXISTS (SELECT 1 FROM refused_markers WHERE id = NEW.id) THEN "
        "RAISE EXCEPTION 'marker refused for %', NEW.id; END IF; "
        "INSERT INTO marker_attempts (id) VALUES (NEW.id); RETURN NEW; END $$ LANGUAGE plpgsql; "
        "CREATE TRIGGER watch_marker BEFORE UPDATE ON users FOR EACH ROW EXECUTE FUNCTION watch_marker()");
    reset_pending_starting_bundle_markers();
    install_server_starting_bundle(&db());

    // Three client connections: two logged in, one only past the handshake.
    sent.clear();
    session_transport.send = [](Socket_Peer* peer, const void* data, s64 size) {
      sent.emplace_back(peer, std::vector<u8>(static_cast<const u8*>(data), static_cast<const u8*>(data) + size));
      return true;
    };
    session_transport.close = [](Socket_Peer*, u32) {};
    // CONNECT has to come before the session states are set, because session_of is dereferenced
    // for each peer right after the loop. The peers enter the host as in_a, in_b, waiting, which
    // matches the order of the entries in upserts_of.
    for (Socket_Peer* peer : {&in_a, &in_b, &waiting}) {
      peer->state = Socket_Peer_State::CONNECTED;
      event(Socket_Event_Type::CONNECT, peer);
      host.peers.push_back(peer);
    }
    session_of(&in_a)->state = SESSION_STATE::LOGGED_IN;
    session_of(&in_b)->state = SESSION_STATE::LOGGED_IN;
    session_of(&waiting)->state = SESSION_STATE::HANDSHAKEN;
    server_client_host = &host;
  }

  // The disconnects come first, while the recording transport with its empty close is still in
  // place for these made-up peers. The globals that refer to fixture members or to this test's
  // database are put back before the base TearDown.
  void TearDown() override {
    for (Socket_Peer* peer : host.peers) event(Socket_Event_Type::DISCONNECT, peer);
    server_client_host = nullptr;
    session_transport = default_session_transport();
    install_server_starting_bundle(nullptr);
    simulation_command_port = default_simulation_command_port();
    reset_pending_starting_bundle_markers();
    Task_Store_Test::TearDown();
    reset_temporary_storage();
  }

  static void event(Socket_Event_Type type, Socket_Peer* peer) {
    Socket_Event e;
    e.type = type;
    e.peer = peer;
    process_session_network_event(&e);
  }

  // The list replaces the earlier one, and an empty list lets every marker through. A refusal
  // raises an exception inside the trigger, which aborts the whole transaction: the rows written
  // with the marker are undone, and marker_attempts gets no entry for that try.
  void refuse_markers_of(std::vector<u64> ids) {
    sql("DELETE FROM refused_markers");
    for (u64 id : ids) sql(tprint("INSERT INTO refused_markers VALUES (%)", id));
  }
  // The accepted markers in the order the store took them, e.g. "9,8".
  std::string attempts() { return sql("SELECT coalesce(string_agg(id::text, ',' ORDER BY n), '') FROM marker_attempts"); }
  // A bare boolean column comes back as "t" or "f", while stored_start casts it to text and gets
  // "true" or "false", so the two helpers spell the same marker differently.
  std::string marker(u64 id) { return sql(tprint("SELECT starting_bundle_issued FROM users WHERE id = %", id)); }
  // The players whose start is listed for retry, in order.
  static std::vector<u64> pending() {
    std::vector<u64> out;
    for (const Pending_Player_Start& start : server_runtime_state.pending_player_starts) out.push_back(start.player_id);
    return out;
  }
  // What the store holds of the player's start: "<marker> <flags> <quorls> <axes>".
  std::string stored_start(u64 id) {
    // For an id without a users row the first subquery is NULL, which makes the whole
    // concatenation NULL; the case of player 77 expects that as "". A stack counts only when a
    // slot points at it, so an axe stored without its slot would give "true 1 1 0".
    return sql(tprint("WITH p AS (SELECT %::bigint AS id) SELECT "
                      "(SELECT starting_bundle_issued::text FROM users, p WHERE users.id = p.id) || ' ' || "
                      "(SELECT count(*) FROM blocks b, p WHERE b.owner_id = p.id AND b.block_type = "
                      "(SELECT id FROM block_types WHERE name = 'Flag')) || ' ' || "
                      "(SELECT count(*) FROM entities e, p WHERE e.owner_id = p.id) || ' ' || "
                      "(SELECT count(*) FROM item_stacks s JOIN item_slots sl ON sl.stack_id = s.id, p "
                      "WHERE s.owner_id = p.id)",
                      id));
  }

  // The player records broadcast: "<peer>:<player id>:<bundle issued>" per message.
  std::vector<std::string> player_upserts() const {
    std::vector<std::string> out;
    for (const auto& [peer, bytes] : sent) {
      // Messages with other leading bytes are passed over. The size test has to stand first,
      // because three bytes are indexed after it; the player record is then read from byte 3 on.
      if (bytes.size() < 3 || bytes[0] != 8 || bytes[1] != 1 || bytes[2] != 7) continue;
      Packet packet;
      init_packet_to_read(packet, bytes.data() + 3, s64(bytes.size() - 3));
      Push_Allocator scratch(temporary_allocator());  // the decoded name is not kept
      Player player{};
      const bool read = packet_read(packet, &player);
      const char* who = peer == &in_a ? "a" : peer == &in_b ? "b" : "other";
      out.push_back(read ? tprint("%:%:%", who, u64(player.id), player.starting_bundle_issued) : "unreadable");
    }
    return out;
  }
  static std::vector<std::string> upserts_of(u64 id) {
    return {tprint("a:%:true", id), tprint("b:%:true", id)};
  }

  // Quorls and axes of the player, in every unit.
  static s64 quorls_of(u64 owner) {
    s64 n = 0;
    for_each_simulation_unit([&](SimulationUnit& each) {
      for_each_entity_in_storage(each.entities, [&](Entity& e) {
        n += e.entity_type == &type_info_Quorl && u64(e.owner_id) == owner;
      });
    });
    return n;
  }
  static s64 axes_of(u64 owner) {
    s64 n = 0;
    for_each_simulation_unit([&](SimulationUnit& each) {
      for (const ItemStack& s : each.item_pool.stacks) {
        if (s.item_type == &type_info_Axe && u64(s.owner_id) == owner && !has_flag(s.state, ITEM_STATE::DESTROYED))
          n += s.count;
      }
    });
    return n;
  }
  static vec2l quorl_tile(u64 owner) {
    vec2l tile{-1, -1};
    for_each_simulation_unit([&](SimulationUnit& each) {
      for_each_entity_in_storage(each.entities, [&](Entity& e) {
        // The position is cut to whole numbers and divided by 32 to get the tile, so 650 gives 20.
        // Without a quorl the result stays {-1, -1}.
        if (e.entity_type == &type_info_Quorl && u64(e.owner_id) == owner)
          tile = {static_cast<s64>(e.p.x) / 32, static_cast<s64>(e.p.y) / 32};
      });
    });
    return tile;
  }
  static vec2l axe_tile(u64 owner) {
    world_tile tile = make_world_tile(-1, -1);
    for_each_simulation_unit([&](SimulationUnit& each) {
      for (const ItemStack& s : each.item_pool.stacks) {
        if (s.item_type == &type_info_Axe && u64(s.owner_id) == owner) get_item_pos(s.id, &tile);
      }
    });
    return vec2l{tile.x, tile.y};
  }
  static AuthoritativeCommandResult place_flag(u64 actor, vec2l pos) {
    AuthenticatedGameCommand command{};
    command.actor_id = actor;
    command.command = make_place_block_command(pos, BLOCK_TYPE::FLAG, WORKSHOP_TYPE::NONE);
    return execute_authoritative_game_command(command);
  }

  Socket_Host host;
  Socket_Peer in_a, in_b, waiting;
};

TEST_F(Starting_Bundle_Test, TheFirstFlagStartsThePlayerOnceAndMarksTheAccount) {
  Captured_Log log;
  AuthoritativeCommandResult first = place_flag(OWNER, {10, 12});
  ASSERT_TRUE(first.ok) << tprint("%", first.error) << log_dump(log);
  EXPECT_EQ(quorls_of(OWNER), 1);
  EXPECT_EQ(axes_of(OWNER), 1);
  EXPECT_EQ(marker(OWNER), "t");
  EXPECT_EQ(stored_start(OWNER), "true 1 1 1") << "the flag, the quorl and the axe are stored with the marker";
  EXPECT_EQ(attempts(), "7");
  EXPECT_EQ(player_upserts(), upserts_of(OWNER)) << "once to each logged-in client, none to the one still logging in";
  EXPECT_TRUE(pending().empty());

  // The service itself answers a second request without giving or writing anything; the row
  // is put back so that a write would show.
  sql(tprint("ALTER TABLE users DISABLE TRIGGER watch_marker; UPDATE users SET starting_bundle_issued = false "
             "WHERE id = %; ALTER TABLE users ENABLE TRIGGER watch_marker",
             OWNER));
  sent.clear();
  // True means that the player has a start, not that this call gave one. The row has just been set
  // back to false, so the answer cannot come from the store, and the marker still being "f" below
  // shows that neither call wrote it.
  EXPECT_TRUE(issue_starting_bundle_if_needed(OWNER, {20, 12}, true));
  EXPECT_TRUE(issue_starting_bundle_if_needed(OWNER, {20, 12}, false));
  EXPECT_FALSE(place_flag(OWNER, {20, 12}).ok) << "a second flag is refused";
  EXPECT_EQ(quorls_of(OWNER), 1);
  EXPECT_EQ(axes_of(OWNER), 1);
  EXPECT_EQ(marker(OWNER), "f");
  EXPECT_EQ(attempts(), "7");
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(log.count_containing("Starting bundle"), 0u) << log_dump(log);
}

// A start that cannot be placed has no effect: no objects, no marker, no message and no entry on
// the retry list. Retrying is kept for starts that stand in memory and were refused by the store.
TEST_F(Starting_Bundle_Test, StartsGivenFailedOrRefused) {
  struct Row {
    const char* name;
    u64 player;
    vec2l pos;
    bool create_quorl;
    bool given;
    s64 quorls;
    s64 axes;
    const char* stored;        // stored_start afterwards
    const char* failure_line;  // the Error line of a failed start, "" for none
  };
  // The rows share one world and one database, so their order matters. THIRD fails twice and only
  // then gets its start in the last row, which also shows that a failed start leaves nothing
  // behind that blocks a later one.
  const Row rows[] = {
      {"unknown player", 77, {4, 4}, true, false, 0, 0, "", ""},
      {"full start with no loaded tile near", THIRD, {5000, 5000}, true, false, 0, 0, "false 0 0 0",
       "[Error] [Items] Player start commit failed for player 9 near (5000, 5000)"},
      {"bundle alone on a tile not loaded", THIRD, {5000, 5000}, false, false, 0, 0, "false 0 0 0",
       "[Error] [Items] Player start commit failed for player 9 near (5000, 5000)"},
      {"bundle alone, as for a quorl the player spawned", OTHER, {4, 4}, false, true, 0, 1, "true 0 0 1", ""},
      {"full start without a flag", THIRD, {20, 20}, true, true, 1, 1, "true 0 1 1", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Captured_Log log;
    sent.clear();
    const std::string before = attempts();
    EXPECT_EQ(issue_starting_bundle_if_needed(row.player, row.pos, row.create_quorl), row.given);
    EXPECT_EQ(quorls_of(row.player), row.quorls);
    EXPECT_EQ(axes_of(row.player), row.axes);
    const Player* player = get_player(row.player);
    EXPECT_EQ(player && player->starting_bundle_issued, row.given);
    EXPECT_EQ(stored_start(row.player), row.stored);
    if (row.given) {
      EXPECT_EQ(marker(row.player), "t");
      EXPECT_EQ(attempts(), before.empty() ? tprint("%", row.player) : tprint("%,%", before, row.player));
      EXPECT_EQ(player_upserts(), upserts_of(row.player));
    } else {
      EXPECT_EQ(attempts(), before) << "no marker for a start not given";
      EXPECT_TRUE(sent.empty()) << "a failed start shows nothing to the clients";
    }
    EXPECT_EQ(lines_containing(log, "Player start commit failed").size(), *row.failure_line ? 1u : 0u) << log_dump(log);
    if (*row.failure_line) {
      EXPECT_EQ(log.count_containing(row.failure_line), 1u) << log_dump(log);
    }
    EXPECT_TRUE(pending().empty());
    if (!row.given) continue;
    // The bundle lies on the given tile, or, with a quorl, on the quorl's tile near it.
    const vec2l axe = axe_tile(row.player);
    const vec2l expected = row.quorls ? quorl_tile(row.player) : row.pos;
    EXPECT_EQ(axe, expected);
    // The larger of the two axis distances is limited to 32 tiles. A missing axe and quorl would
    // both read as (-1, -1), only 21 from (20, 20), so it is the counts above that prove the two
    // exist.
    EXPECT_LE(std::max(std::abs(axe.x - row.pos.x), std::abs(axe.y - row.pos.y)), 32);
  }
}

TEST_F(Starting_Bundle_Test, ARefusedMarkerIsRetriedEachFrameUntilTheStoreTakesIt) {
  refuse_markers_of({OWNER});
  Captured_Log log;
  ASSERT_TRUE(place_flag(OWNER, {10, 12}).ok) << log_dump(log);
  EXPECT_EQ(quorls_of(OWNER), 1) << "the start stands";
  EXPECT_EQ(axes_of(OWNER), 1);
  EXPECT_EQ(player_upserts(), upserts_of(OWNER)) << "and is shown";
  EXPECT_EQ(pending(), (std::vector<u64>{OWNER}));
  EXPECT_EQ(stored_start(OWNER), "false 0 0 0") << "the refused marker took the start's rows with it";
  std::vector<std::string> warned = lines_containing(log, "Starting bundle issuance marker failed for player 7: ");
  ASSERT_EQ(warned.size(), 1u) << log_dump(log);
  EXPECT_NE(warned[0].find("[Warning] [Database] "), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("marker refused for 7"), std::string::npos) << "with the store's text: " << warned[0];

  // Still refused: the frame's persistence step keeps it listed, silently.
  log.clear();
  server_send_network_persistence(false, false, false);
  // The return value is the number of starts written, so a refused one gives 0 and stays listed.
  EXPECT_EQ(flush_pending_starting_bundle_markers(), 0);
  EXPECT_EQ(pending(), (std::vector<u64>{OWNER}));
  EXPECT_EQ(marker(OWNER), "f");
  // The log was cleared after the first refusal, so this counts the two retries alone: a refusal
  // is reported once, not each frame.
  EXPECT_EQ(log.count_containing("marker"), 0u) << log_dump(log);

  refuse_markers_of({});
  server_send_network_persistence(false, false, false);
  EXPECT_TRUE(pending().empty());
  // The retry writes the flag, quorl and axe rows together with the marker. Writing the marker
  // alone would give "true 0 0 0", a player marked as started with nothing stored.
  EXPECT_EQ(stored_start(OWNER), "true 1 1 1");
  EXPECT_EQ(attempts(), "7");
  EXPECT_EQ(flush_pending_starting_bundle_markers(), 0) << "nothing left to write";
}

TEST_F(Starting_Bundle_Test, FailedMarkersAreRetriedInTheOrderTheyFailed) {
  refuse_markers_of({OWNER, OTHER, THIRD});
  // Each call answers true, since the start stands in memory, and the refusal puts its player at
  // the end of the list. The second call for THIRD finds the start given and adds no entry.
  for (u64 id : {THIRD, OWNER, OTHER}) EXPECT_TRUE(issue_starting_bundle_if_needed(id, {4, 4}, false));
  EXPECT_TRUE(issue_starting_bundle_if_needed(THIRD, {4, 4}, false));
  EXPECT_EQ(pending(), (std::vector<u64>{THIRD, OWNER, OTHER})) << "each listed once, in failure order";

  // The first and the last still refused: the middle one is written, the two keep their order.
  refuse_markers_of({THIRD, OTHER});
  // THIRD is first in the list and still refused, yet OWNER behind it is written, so one refusal
  // does not end the pass.
  EXPECT_EQ(flush_pending_starting_bundle_markers(), 1);
  EXPECT_EQ(attempts(), "7");
  EXPECT_EQ(pending(), (std::vector<u64>{THIRD, OTHER}));

  refuse_markers_of({});
  EXPECT_EQ(flush_pending_starting_bundle_markers(), 2);
  EXPECT_EQ(attempts(), "7,9,8");
  EXPECT_TRUE(pending().empty());
  for (u64 id : {OWNER, OTHER, THIRD}) EXPECT_EQ(marker(id), "t") << id;
}

TEST_F(Starting_Bundle_Test, TheFenceBeforeANewGameDayWritesTheListedMarkers) {
  refuse_markers_of({OTHER});
  ASSERT_TRUE(issue_starting_bundle_if_needed(OTHER, {4, 4}, false));
  ASSERT_EQ(pending(), (std::vector<u64>{OTHER}));
  refuse_markers_of({});
  // The clock and the tick port are globals. Only EXPECTs stand between here and the restore at
  // the end, so a failed check cannot leave the changed values to the next test.
  const WorldClock saved = game_simulation.world_clock;
  const Simulation_Tick_Port saved_port = simulation_tick_port;
  simulation_tick_port.authoritative_control_work_allowed = [] { return false; };
  game_simulation.world_clock.rate_multiplier = 1.0;
  game_simulation.world_clock.elapsed_game_seconds = 43200.0;
  server_simulation_tick_completed(1);
  EXPECT_EQ(pending(), (std::vector<u64>{OTHER})) << "inside the day the tick writes nothing";
  // At 86399.9 the new day is still 0.1 game seconds away, and the completed tick already writes
  // the list: a start from the old day is stored before the next one begins.
  game_simulation.world_clock.elapsed_game_seconds = 86400.0 - 0.1;
  server_simulation_tick_completed(2);
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(marker(OTHER), "t");
  game_simulation.world_clock = saved;
  simulation_tick_port = saved_port;
}

TEST_F(Starting_Bundle_Test, WhileTheWriterRunsTheStartCommitsBehindABarrier) {
  ASSERT_TRUE(db_async_start(db()));
  ASSERT_TRUE(place_flag(OWNER, {10, 12}).ok);
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(stored_start(OWNER), "true 1 1 1") << "stored before the command returns, not at a later flush";
  // The start needs the connection to itself for its transaction, so the writer has to be running
  // again afterwards, both here and after the refused start below.
  EXPECT_TRUE(db().async_active) << "the writer runs again";

  refuse_markers_of({OTHER});
  ASSERT_TRUE(place_flag(OTHER, {14, 12}).ok);
  EXPECT_EQ(pending(), (std::vector<u64>{OTHER}));
  EXPECT_EQ(stored_start(OTHER), "false 0 0 0");
  EXPECT_TRUE(db().async_active);
  refuse_markers_of({});
  EXPECT_EQ(flush_pending_starting_bundle_markers(), 1);
  EXPECT_EQ(stored_start(OTHER), "true 1 1 1");
  ASSERT_TRUE(db_sync_barrier_begin(db(), "test"));
}

// The process killed at each point from the first flag's command to the creature checkpoint after
// it. A kill inside the start's transaction is the store's connection ending there (the backend
// terminates itself as its statement runs, or as the commit runs); a kill after the command is the
// connection ending then. After each, the store (what a restarted node loads) holds the whole
// start or none of it, and with none the player places the flag again and gets the whole start.
TEST_F(Starting_Bundle_Test, AKillAtAnyPointLeavesTheWholeStartOrNone) {
  // Terminating its own backend only sends a signal, so pg_sleep gives the server a point at which
  // to act on it before the statement goes on. kill_here compares the point with the name of the
  // table being written. kill_at_commit hangs on a constraint trigger that is initially deferred,
  // so it runs when the transaction commits, after the marker's statement has gone through.
  sql("CREATE TABLE kill_points (point text PRIMARY KEY); "
      "CREATE FUNCTION kill_here() RETURNS trigger AS $$ BEGIN "
      "IF EXISTS (SELECT 1 FROM kill_points WHERE point = TG_TABLE_NAME) THEN "
      "PERFORM pg_terminate_backend(pg_backend_pid()); PERFORM pg_sleep(5); END IF; "
      "RETURN NEW; END $$ LANGUAGE plpgsql; "
      "CREATE FUNCTION kill_at_commit() RETURNS trigger AS $$ BEGIN "
      "IF EXISTS (SELECT 1 FROM kill_points WHERE point = 'commit') THEN "
      "PERFORM pg_terminate_backend(pg_backend_pid()); PERFORM pg_sleep(5); END IF; "
      "RETURN NEW; END $$ LANGUAGE plpgsql; "
      "CREATE TRIGGER kill_blocks BEFORE INSERT ON blocks FOR EACH ROW EXECUTE FUNCTION kill_here(); "
      "CREATE TRIGGER kill_entities BEFORE INSERT ON entities FOR EACH ROW EXECUTE FUNCTION kill_here(); "
      "CREATE TRIGGER kill_item_stacks BEFORE INSERT ON item_stacks FOR EACH ROW EXECUTE FUNCTION kill_here(); "
      "CREATE TRIGGER kill_item_slots BEFORE INSERT ON item_slots FOR EACH ROW EXECUTE FUNCTION kill_here(); "
      "CREATE TRIGGER kill_users BEFORE UPDATE ON users FOR EACH ROW EXECUTE FUNCTION kill_here(); "
      "CREATE CONSTRAINT TRIGGER kill_commit AFTER UPDATE ON users DEFERRABLE INITIALLY DEFERRED "
      "FOR EACH ROW EXECUTE FUNCTION kill_at_commit()");
  // Each value includes the steps before it: CHECKPOINT means the command, then a frame flush with
  // the checkpoint asked for, then the kill. With NOTHING the connection ends before a flag was
  // placed.
  enum class After { NOTHING, COMMAND, FRAME_FLUSH, CHECKPOINT };
  struct Point {
    const char* name;
    const char* inside;  // the kill point inside the transaction, "" for none
    After after;         // when the connection ends after the command
    const char* stored;
  };
  // Up to and including the commit the store must hold nothing, and from the command's return on
  // everything; no row accepts a mix such as "false 1 0 0".
  const Point points[] = {
      {"before the command", "", After::NOTHING, "false 0 0 0"},
      {"at the flag's row", "blocks", After::COMMAND, "false 0 0 0"},
      {"at the quorl's row", "entities", After::COMMAND, "false 0 0 0"},
      {"at the axe's stack row", "item_stacks", After::COMMAND, "false 0 0 0"},
      {"at the axe's slot row", "item_slots", After::COMMAND, "false 0 0 0"},
      {"at the marker", "users", After::COMMAND, "false 0 0 0"},
      {"at the commit", "commit", After::COMMAND, "false 0 0 0"},
      {"right after the command", "", After::COMMAND, "true 1 1 1"},
      {"after the next frame flush", "", After::FRAME_FLUSH, "true 1 1 1"},
      {"after the creature checkpoint", "", After::CHECKPOINT, "true 1 1 1"},
  };
  // Each point gets its own player and column, so nothing left by an earlier point is counted: the
  // first is player 101 at x 4, the tenth player 110 at x 31.
  u64 player = 100;
  s64 x = 1;
  for (const Point& point : points) {
    SCOPED_TRACE(point.name);
    player++;
    x += 3;
    sql(tprint("INSERT INTO users (id, username, password, firstname, lastname, email) "
               "VALUES (%, 'p%', '', 'a', 'b', 'e')",
               player, player));
    authoritative_players.set(player, make_default_player(player));
    sql("DELETE FROM kill_points");
    if (*point.inside) sql(tprint("INSERT INTO kill_points VALUES ('%')", point.inside));
    ASSERT_TRUE(db_async_start(db()));
    if (point.after != After::NOTHING) {
      Captured_Log log;
      EXPECT_TRUE(place_flag(player, {x, 12}).ok) << "the start stands in memory until the process dies";
      if (point.after == After::FRAME_FLUSH || point.after == After::CHECKPOINT) {
        db_flush_frame(db(), point.after == After::CHECKPOINT);
      }
    }
    // The kill: the connection ends wherever it was.
    const s32 backend = PQbackendPID(db().connection);
    if (backend != 0) sql(tprint("SELECT pg_terminate_backend(%)", backend));
    db_disconnect(db());
    // The second flag below writes to the same tables, so a kill point left in place would end the
    // new connection as well.
    sql("DELETE FROM kill_points");

    // The restart: a new connection, the marker as the store holds it, nothing listed.
    EXPECT_EQ(stored_start(player), point.stored);
    // A restarted process has an empty list. An entry left here could write the first try's start
    // from memory and blur what the second flag stores.
    reset_pending_starting_bundle_markers();
    ASSERT_TRUE(db_connect(db(), url()).ok);
    ASSERT_TRUE(db_seed_block_types(db()).ok);
    ASSERT_TRUE(db_seed_item_types(db()).ok);
    ASSERT_TRUE(db_seed_entity_types(db()).ok);
    get_player(player)->starting_bundle_issued = marker(player) == "t";
    if (get_player(player)->starting_bundle_issued) {
      EXPECT_FALSE(place_flag(player, {x, 16}).ok) << "a whole start takes no second flag";
      continue;
    }
    // Only the player's marker was reloaded; the units still hold the flag of a first try at (x,
    // 12), so this one goes to (x, 16). The count of 1 each below shows that the first try's
    // objects are not stored along with it.
    ASSERT_TRUE(place_flag(player, {x, 16}).ok) << "with nothing stored the flag can be placed again";
    EXPECT_EQ(stored_start(player), "true 1 1 1");
    EXPECT_TRUE(pending().empty());
  }
}

}  // namespace starting_bundle_test
