// The players' store adapter on the real database: the timetable write and its retry queue
// (refusals, store failures, a rolled-back pipelined write, gone players), the timetable command
// end to end, the contract write from the control node only, the contract messages to the
// parties through the session port, and the contracts' start-up load.
#include "targets/server/adapters/players/player_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "game/domain/player_timetable.h"
#include "game/domain/players.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/players/player_contracts.h"
#include "game/simulation/simulation_ports.h"
#include "support/log_capture.h"
#include "targets/server/adapters/cluster/simulation_unit_authority.h"
#include "targets/server/adapters/persistence/world_change_consumer.h"
#include "targets/server/adapters/replication/replication_inbox.h"
#include "targets/server/database/captured_log_text.h"
#include "targets/server/database/database_accounts.h"
#include "targets/server/database/players/database_player_contracts.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/task_store_fixture.h"
#include "targets/server/server_ports.h"

namespace player_store_test {

// The second player beside the fixture's OWNER, whose id is 7, as the expected "upsert 7:60"
// strings show. Two different ids let the tests check queue order and tell the parties of a
// contract apart.
constexpr u64 OTHER = 8;

// What the session port was asked to send: "upsert <player>:<contract>" or
// "snapshot <player>:<ids>".
std::vector<std::string> sent;

// Session peers stand for players by address; only the players listed have one.
std::vector<u64> with_session;
// The player id itself becomes the pointer value, so a peer is only a token and must not be
// dereferenced; player_of turns it back into the id when a message is recorded. Id 0 would give a
// null peer.
Socket_Peer* peer_of(u64 player) { return reinterpret_cast<Socket_Peer*>(static_cast<uintptr_t>(player)); }
u64 player_of(Socket_Peer* peer) { return static_cast<u64>(reinterpret_cast<uintptr_t>(peer)); }

// Runs the store adapter against the fixture's database while the session port is replaced by
// recorders that append to sent. A test changes players or contracts in memory, calls the adapter,
// then checks the stored row, the retry queue, the log or sent. The retry queue, the contracts,
// the ports and the control-node flag are process-wide, so they are reset on both sides of a test.
class Player_Store_Test : public Task_Store_Test {
 protected:
  void SetUp() override {
    Task_Store_Test::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before db() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    authoritative_players.set(OTHER, make_default_player(OTHER));
    reset_player_timetable_persistence_retries();
    reset_player_contract_authoritative_runtime();
    install_server_player_store(&db());
    server_control_node_cached = true;
    sent.clear();
    with_session.clear();
    // The lambdas capture nothing and work on the namespace-level with_session and sent, so a test
    // can change who has a session halfway through. A player not listed gets a null peer, which is
    // how the adapter sees "no session here".
    server_parts_port.player_session_peer = [](u64 player) -> Socket_Peer* {
      for (u64 id : with_session)
        if (id == player) return peer_of(player);
      return nullptr;
    };
    server_parts_port.send_player_contract_upsert = [](Socket_Peer* peer, const PlayerContract& c) {
      sent.push_back(tprint("upsert %:%", player_of(peer), static_cast<u64>(c.id)));
    };
    // Ids are joined by commas with none in front: contracts 60 and 61 for player 7 give "snapshot
    // 7:60,61", and a count of 0 gives "snapshot 7:".
    server_parts_port.send_player_contract_snapshot = [](Socket_Peer* peer, const PlayerContract* c, s64 count) {
      std::string ids;
      for (s64 i = 0; i < count; i++) ids += tprint("%%", i ? "," : "", static_cast<u64>(c[i].id));
      sent.push_back(tprint("snapshot %:%", player_of(peer), ids));
    };
  }
  // GoogleTest calls this even when SetUp skipped or failed, so each step must also work on state
  // that was never set up. The store is uninstalled before the base TearDown, because the adapter
  // was given the address of the fixture's database.
  void TearDown() override {
    reset_player_timetable_persistence_retries();
    reset_player_contract_authoritative_runtime();
    install_server_player_store(nullptr);
    player_store_port = default_player_store_port();
    server_parts_port = default_server_parts_port();
    server_control_node_cached = false;
    Task_Store_Test::TearDown();
  }

  // Makes every UPDATE on users fail inside the database, so the adapter meets a real store error.
  // Calls must alternate between true and false: creating the function twice is an SQL error, and
  // so is dropping it when absent.
  void refuse_user_updates(bool refuse) {
    if (refuse) {
      sql("CREATE FUNCTION refuse_update() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$ "
          "LANGUAGE plpgsql; CREATE TRIGGER refuse_update BEFORE UPDATE ON users FOR EACH ROW "
          "EXECUTE FUNCTION refuse_update()");
    } else {
      // The trigger goes first because it depends on the function, which PostgreSQL would
      // otherwise refuse to drop.
      sql("DROP TRIGGER refuse_update ON users; DROP FUNCTION refuse_update()");
    }
  }
  // An SQL NULL, from a row without a timetable or without that hour, is turned into the text
  // "null", so a test can compare "never written" like any other value.
  std::string stored_slot(u64 id, s32 hour) {
    return sql(tprint("SELECT coalesce(timetable->'slots'->>%, 'null') FROM users WHERE id = %", hour, id));
  }
  // Changes a single hour of the default timetable, so a test's result depends on that slot alone.
  // The hour indexes the array unchecked and must be 0 to 23.
  static PlayerTimetable with_hour(QUORL_TIMETABLE_ACTIVITY activity, s32 hour) {
    PlayerTimetable t = make_default_player(OWNER).timetable;
    t.slots[hour] = activity;
    return t;
  }
  // Value-initialised first, so whatever is not assigned here has a fixed value; the load test
  // compares whole structs byte by byte. The liege is also the proposer, and the one term is a
  // TRIBUTE of 25.
  static PlayerContract contract(u64 id, u64 liege, u64 vassal, CONTRACT_STATUS status) {
    PlayerContract c{};
    c.id = player_contract_id{id};
    c.liege_id = player_id{liege};
    c.vassal_id = player_id{vassal};
    c.proposed_by = player_id{liege};
    c.status = status;
    c.term_count = 1;
    c.terms[0].kind = CONTRACT_TERM_KIND::TRIBUTE;
    c.terms[0].value_a = 25;
    return c;
  }
  static std::vector<u64> queued() { return player_timetable_persistence_retries(); }
};

TEST_F(Player_Store_Test, TimetableWritesAndTheirRetryQueue) {
  Player* owner = get_player(OWNER);
  owner->timetable = with_hour(QUORL_TIMETABLE_ACTIVITY::NONE, 3);
  EXPECT_FALSE(player_timetable_persist_authoritative(owner)) << "a NONE hour is refused";
  EXPECT_FALSE(player_timetable_persist_authoritative(nullptr));
  EXPECT_TRUE(queued().empty()) << "and not queued";
  EXPECT_EQ(stored_slot(OWNER, 3), "null");

  owner->timetable = with_hour(QUORL_TIMETABLE_ACTIVITY::EAT, 3);
  EXPECT_TRUE(player_timetable_persist_authoritative(owner));
  EXPECT_EQ(stored_slot(OWNER, 3), "EAT");

  refuse_user_updates(true);
  // Memory now says WORK while the row still holds EAT, so the later read shows whether the retry
  // wrote the current timetable.
  owner->timetable = with_hour(QUORL_TIMETABLE_ACTIVITY::WORK, 3);
  EXPECT_FALSE(player_timetable_persist_authoritative(owner));
  // The same player fails twice on purpose: three failed calls must leave two entries, 7 and then
  // 8.
  EXPECT_FALSE(player_timetable_persist_authoritative(owner));
  EXPECT_FALSE(player_timetable_persist_authoritative(get_player(OTHER)));
  EXPECT_EQ(queued(), (std::vector<u64>{OWNER, OTHER})) << "each player queued once";
  flush_player_timetable_persistence_retries();
  EXPECT_EQ(queued(), (std::vector<u64>{OWNER, OTHER})) << "still refused";

  refuse_user_updates(false);
  // OTHER is still queued when it leaves the player table, so the flush finds an id with no player
  // behind it and has to drop it instead of keeping it forever.
  authoritative_players.remove(OTHER);
  flush_player_timetable_persistence_retries();
  EXPECT_TRUE(queued().empty()) << "the owner written, the gone player dropped";
  EXPECT_EQ(stored_slot(OWNER, 3), "WORK");
  EXPECT_EQ(stored_slot(OTHER, 3), "null");
}

TEST_F(Player_Store_Test, ARolledBackPipelinedTimetableWriteIsQueued) {
  Player* owner = get_player(OWNER);
  owner->timetable = with_hour(QUORL_TIMETABLE_ACTIVITY::FREE_TIME, 9);
  refuse_user_updates(true);
  ASSERT_TRUE(db_async_start(db()));
  // With the async writer running, true means the write was accepted, not committed. The trigger's
  // refusal is seen only once the frame is synced and drained, which is why the queue is still
  // empty on the next line.
  EXPECT_TRUE(player_timetable_persist_authoritative(owner)) << "queued on the writer";
  EXPECT_TRUE(queued().empty());
  ASSERT_TRUE(db_async_sync_frame(db()));
  db_async_drain(db());
  EXPECT_EQ(queued(), (std::vector<u64>{OWNER})) << "the failed batch hands the player back";

  refuse_user_updates(false);
  // This retry goes through the writer too, so an empty queue does not yet prove the row was
  // written. The sync and the barrier come before the row is read.
  flush_player_timetable_persistence_retries();
  EXPECT_TRUE(queued().empty());
  ASSERT_TRUE(db_async_sync_frame(db()));
  ASSERT_TRUE(db_sync_barrier_begin(db(), "test"));
  EXPECT_EQ(stored_slot(OWNER, 9), "FREE_TIME");
}

TEST_F(Player_Store_Test, TimetableCommandIsStoredAndReadBack) {
  PlayerTimetable all_work = make_default_player(OWNER).timetable;
  for (auto& slot : all_work.slots) slot = QUORL_TIMETABLE_ACTIVITY::WORK;
  // One differing slot at the start shows a shifted or reversed array, which 24 equal values would
  // hide.
  all_work.slots[0] = QUORL_TIMETABLE_ACTIVITY::SLEEP;
  AuthenticatedGameCommand command{};
  command.actor_id = OWNER;
  command.command = make_set_player_timetable_command(all_work);
  AuthoritativeCommandResult result = execute_authoritative_set_player_timetable(command);
  ASSERT_TRUE(result.ok) << static_cast<s32>(result.error);
  EXPECT_EQ(sql(tprint("SELECT jsonb_array_length(timetable->'slots') FROM users WHERE id = %", OWNER)), "24");
  EXPECT_EQ(stored_slot(OWNER, 0), "SLEEP");
  EXPECT_EQ(stored_slot(OWNER, 23), "WORK");

  PlayerTimetable with_none = all_work;
  // Hour 5 held WORK from the accepted command, so reading WORK afterwards proves the rejected
  // timetable left the row alone.
  with_none.slots[5] = QUORL_TIMETABLE_ACTIVITY::NONE;
  command.command = make_set_player_timetable_command(with_none);
  EXPECT_EQ(execute_authoritative_set_player_timetable(command).error, AuthoritativeCommandError::INVALID_TIMETABLE);
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(stored_slot(OWNER, 5), "WORK");

  // What the next start reads.
  Db_List_Result<Account> accounts = db_read_accounts(db());
  ASSERT_TRUE(accounts.ok) << accounts.error;
  // Without this flag, a result that lacks the owner's row would pass, since the checks in the
  // loop would not run.
  bool found = false;
  for (const Account& a : accounts.rows) {
    if (static_cast<u64>(a.id) != OWNER) continue;
    found = true;
    EXPECT_FALSE(a.timetable_needs_repair);
    EXPECT_TRUE(player_timetable_equal(a.timetable, all_work));
  }
  EXPECT_TRUE(found);
}

TEST_F(Player_Store_Test, ContractsAreWrittenByTheControlNodeOnly) {
  const PlayerContract pending = contract(50, OWNER, OTHER, CONTRACT_STATUS::PENDING);
  Captured_Log log;
  server_control_node_cached = false;
  EXPECT_FALSE(player_contract_persist(&pending));
  EXPECT_EQ(log.count_containing("Player contract persistence failed"), 0u) << "not the control node: no line";
  EXPECT_EQ(sql("SELECT count(*) FROM player_contracts"), "0");

  server_control_node_cached = true;
  EXPECT_FALSE(player_contract_persist(nullptr));
  EXPECT_TRUE(player_contract_persist(&pending));
  EXPECT_EQ(sql("SELECT status FROM player_contracts WHERE id = 50"), "1");

  // The cached flag is stale: the store's fence refuses and the refusal is logged.
  sql(tprint("UPDATE game_nodes SET lease_token = % WHERE node_id = '%'", LEASE + 1, NODE));
  // The status is changed so that a write slipping past the fence would show: the row reads 1 for
  // PENDING and must still read 1 afterwards.
  PlayerContract active = pending;
  active.status = CONTRACT_STATUS::ACTIVE;
  EXPECT_FALSE(player_contract_persist(&active));
  EXPECT_EQ(lines_containing(log, "Player contract persistence failed id=50: upsert.player_contracts lost the "
                                  "control-node lease fence")
                .size(),
            1u)
      << log_dump(log);
  EXPECT_EQ(sql("SELECT status FROM player_contracts WHERE id = 50"), "1");

  // Not a null pointer but a state that was never connected. Both persist calls then report
  // success and queue nothing, so running without a database is not treated as a failure.
  DatabaseState unconnected;
  install_server_player_store(&unconnected);
  EXPECT_TRUE(player_contract_persist(&active)) << "without a store nothing is written";
  Player* owner = get_player(OWNER);
  EXPECT_TRUE(player_timetable_persist_authoritative(owner));
  EXPECT_TRUE(queued().empty());
}

TEST_F(Player_Store_Test, ContractMessagesReachThePartiesWithASessionHere) {
  with_session = {OWNER};
  // The four contracts cover player 7 as liege, as vassal, as both and as neither.
  player_contracts.set(60, contract(60, OWNER, OTHER, CONTRACT_STATUS::PENDING));
  player_contracts.set(61, contract(61, OTHER, OWNER, CONTRACT_STATUS::ACTIVE));
  player_contracts.set(62, contract(62, OWNER, OWNER, CONTRACT_STATUS::BROKEN));
  player_contracts.set(63, contract(63, OTHER, 99, CONTRACT_STATUS::PENDING));
  const u64 changed[] = {60, 61, 62, 63};
  std::vector<CommittedWorldChange> changes;
  for (u64 id : changed) changes.push_back({CommittedWorldObjectKind::PLAYER_CONTRACT, CommittedWorldOperation::UPDATE, id, 1, 0});
  consume_committed_world_changes(changes.data(), static_cast<s64>(changes.size()));
  EXPECT_TRUE(sent.empty()) << "the parties hear of it at the next replication flush";
  // The result counts changes, not messages: contract 63 is included although neither 8 nor 99 has
  // a session, so 4 changes yield 3 upserts.
  EXPECT_EQ(flush_server_committed_replication_changes(), 4);
  EXPECT_EQ(sent, (std::vector<std::string>{"upsert 7:60", "upsert 7:61", "upsert 7:62"}))
      << "a self-contract reaches its player once; players without a session here get nothing";

  with_session = {OWNER, OTHER};
  sent.clear();
  // These add the three statuses not used above. They are set directly with no committed change,
  // so only the snapshot can report them.
  player_contracts.set(64, contract(64, OTHER, OWNER, CONTRACT_STATUS::SUPERSEDED));
  player_contracts.set(65, contract(65, OTHER, OWNER, CONTRACT_STATUS::EXPIRED));
  player_contracts.set(66, contract(66, OWNER, OTHER, CONTRACT_STATUS::REJECTED));
  send_init_player_contracts(peer_of(OWNER), OWNER);
  // A null peer and a player id of 0 each send nothing, so the four calls leave two messages.
  send_init_player_contracts(nullptr, OWNER);
  send_init_player_contracts(peer_of(OTHER), 0);
  send_init_player_contracts(peer_of(42), 42);
  ASSERT_EQ(sent.size(), 2u);
  // Only the part after the colon is searched, which keeps the player id out of the match and
  // leaves the order of the contracts open.
  std::string ids = sent[0].substr(sent[0].find(':') + 1);
  for (const char* id : {"60", "61", "62", "64", "65", "66"}) {
    EXPECT_NE(ids.find(id), std::string::npos) << id << " of every status is in " << ids;
  }
  EXPECT_EQ(ids.find("63"), std::string::npos) << "another player's contract is not";
  EXPECT_EQ(sent[1], "snapshot 42:") << "an empty snapshot still goes";
}

TEST_F(Player_Store_Test, ContractsLoadAtStart) {
  PlayerContract first = contract(70, OWNER, OTHER, CONTRACT_STATUS::ACTIVE);
  PlayerContract second = contract(71, OTHER, OWNER, CONTRACT_STATUS::PENDING);
  second.term_count = 0;
  // The unused term is cleared because memcmp covers it as well: with term_count 0, a leftover 25
  // would be in this copy but not in the loaded one.
  second.terms[0] = PlayerContractTerm{};
  ASSERT_TRUE(player_contract_persist(&first));
  ASSERT_TRUE(player_contract_persist(&second));

  Captured_Log log;
  ASSERT_TRUE(load_player_contracts()) << log_dump(log);
  EXPECT_EQ(log.count_containing("Loaded 2 player contract records from the database."), 1u) << log_dump(log);
  ASSERT_NE(get_player_contract(70), nullptr);
  ASSERT_NE(get_player_contract(71), nullptr);
  EXPECT_EQ(std::memcmp(get_player_contract(70), &first, sizeof first), 0);
  EXPECT_EQ(std::memcmp(get_player_contract(71), &second, sizeof second), 0);

  // The contracts table itself is still there, so this checks that losing only the terms fails the
  // whole load instead of yielding contracts without terms.
  sql("DROP TABLE player_contract_terms");
  EXPECT_FALSE(load_player_contracts());
  EXPECT_EQ(log.count_containing("Failed to load player contracts from the database: "), 1u) << log_dump(log);
}

}  // namespace player_store_test
