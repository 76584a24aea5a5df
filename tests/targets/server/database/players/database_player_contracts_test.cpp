// Contract and chat-block rows on the real database: the renegotiation that retires the old
// contract in the same statement, terms that shrink, odd stored term rows, a full round trip,
// the control-node fence, the writer paused around the statement, and blocks set and cleared.
#include "targets/server/database/players/database_player_contracts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/format.h"
#include "targets/server/database/migrated_database_test.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/topology/database_node_authority.h"

namespace database_player_contracts_test {

// Stored in node-a's row and handed out by the replaced callback; the two must agree for a write
// to pass the fence.
constexpr u64 LEASE = 77;
// The callbacks installed by SetUp capture nothing and read these two variables, so a test can
// pose as another node by assigning to them. The id is handed out as a view into this string,
// which therefore has to outlive the call.
std::string node_id = "node-a";
u64 lease_token = LEASE;

// Lets the test process act as the control node. SetUp replaces two callbacks of the global
// db_node_authority and registers matching node rows: node-a with prefix 20 is ready, while node-b
// has the lower prefix 10 but is not, so making node-b ready is enough to take control away.
class Player_Contract_Rows_Test : public Migrated_Database_Test {
 protected:
  void SetUp() override {
    Migrated_Database_Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    saved_ = db_node_authority;
    // Set again for every test, because the fence test leaves other values behind.
    node_id = "node-a";
    lease_token = LEASE;
    db_node_authority.local_node_id = [] { return std::string_view(node_id); };
    db_node_authority.game_node_lease_token = [] { return lease_token; };
    sql("INSERT INTO users (id, username, password, firstname, lastname, email) VALUES "
        "(1, 'liege', '', '', '', ''), (2, 'vassal', '', '', '', ''), (3, 'third', '', '', '', '')");
    // node-a is the only ready node with a live lease, so it is the control node.
    sql(tprint("INSERT INTO game_nodes (node_id, id_prefix, lease_token, simulation_ready, lease_expires_at) VALUES "
               "('node-a', 20, %, true, clock_timestamp() + interval '1 hour'), "
               "('node-b', 10, 88, false, clock_timestamp() + interval '1 hour')",
               LEASE));
  }
  void TearDown() override {
    db_node_authority = saved_;
    Migrated_Database_Test::TearDown();
  }

  // Builds a contract between liege 1 and vassal 2, proposed by the liege. Term i gets value_a 10
  // * (i + 1) and value_b -i, so three terms carry 10, 20, 30 and 0, -1, -2 and a mixed-up slot
  // shows. The terms argument must not exceed 16, as the loop does not check it; the test of 17
  // sets term_count afterwards.
  static PlayerContract contract(u64 id, CONTRACT_STATUS status, u64 supersedes = 0, s64 terms = 0) {
    PlayerContract c{};
    c.id = player_contract_id{id};
    c.liege_id = player_id{1};
    c.vassal_id = player_id{2};
    c.proposed_by = player_id{1};
    c.status = status;
    c.supersedes_contract_id = player_contract_id{supersedes};
    c.proposed_game_day = 3;
    // A pending contract has not been activated, so its day stays 0.
    c.activated_game_day = status == CONTRACT_STATUS::PENDING ? 0 : 4;
    c.expires_game_day = 30;
    c.term_count = terms;
    for (s64 i = 0; i < terms; i++) {
      c.terms[i].kind = CONTRACT_TERM_KIND::TRIBUTE;
      c.terms[i].value_a = 10 * (i + 1);
      c.terms[i].value_b = -i;
    }
    return c;
  }
  // Clears the whole buffer first, so that no bytes of a longer earlier text remain to upset the
  // byte comparison. The text gets no terminator of its own and must fit the buffer; text_length
  // says where it ends.
  static void set_text(PlayerContractTerm& term, std::string_view text) {
    std::memset(term.text, 0, sizeof term.text);
    std::memcpy(term.text, text.data(), text.size());
    term.text_length = static_cast<s64>(text.size());
  }
  // For writes that must succeed. The ASSERT leaves only this helper, not the calling test; tests
  // of refused writes call db_upsert_player_contract directly.
  void upsert(const PlayerContract& c) {
    Db_Result<bool> r = db_upsert_player_contract(db, &c);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.value);
  }
  // Gives the stored number as text: in these tests 1 is pending, 2 active, 4 broken and 6
  // superseded.
  std::string status_of(u64 id) { return sql(tprint("SELECT status FROM player_contracts WHERE id = %", id)); }
  std::string term_rows(u64 id) {
    return sql(tprint("SELECT string_agg(term_index::text, ',' ORDER BY term_index) FROM player_contract_terms "
                      "WHERE contract_id = %",
                      id));
  }

  Db_Node_Authority saved_{};
};

TEST_F(Player_Contract_Rows_Test, RenegotiationRetiresTheOldContractInTheSameStatement) {
  upsert(contract(10, CONTRACT_STATUS::ACTIVE));
  // A proposal that names contract 10 does not touch it yet; only the write that makes 11 active
  // does.
  upsert(contract(11, CONTRACT_STATUS::PENDING, 10));
  EXPECT_EQ(status_of(10), "2");

  const PlayerContract renewed = contract(11, CONTRACT_STATUS::ACTIVE, 10);
  upsert(renewed);
  EXPECT_EQ(status_of(10), "6") << "the replaced contract is superseded";
  EXPECT_EQ(status_of(11), "2");
  upsert(renewed);  // the same write again finds the old row already superseded
  EXPECT_EQ(status_of(10), "6");

  // An activation whose old contract has since been broken writes nothing.
  upsert(contract(12, CONTRACT_STATUS::BROKEN));
  upsert(contract(13, CONTRACT_STATUS::PENDING, 12));
  // Contract 12 is broken, not active, so there is nothing to replace. The refusal carries the
  // lease-fence text although node-a still holds its lease, and 13 stays pending because both
  // changes stand or fall together.
  const PlayerContract late_activation = contract(13, CONTRACT_STATUS::ACTIVE, 12);
  Db_Result<bool> refused = db_upsert_player_contract(db, &late_activation);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "upsert.player_contracts lost the control-node lease fence");
  EXPECT_EQ(status_of(12), "4");
  EXPECT_EQ(status_of(13), "1");
}

TEST_F(Player_Contract_Rows_Test, TermsFollowTheContractAndLoadBackEqual) {
  PlayerContract three = contract(20, CONTRACT_STATUS::PENDING, 0, 3);
  // Mixes quotes, a backslash, control characters and a two-byte UTF-8 letter. The literal is
  // split before "cial" because the c would otherwise be read as another hex digit of \xA9.
  set_text(three.terms[0], "tribute \"weekly\" \\ \n\t\x01 sp\xC3\xA9" "cial");
  upsert(three);
  EXPECT_EQ(term_rows(20), "0,1,2");

  PlayerContract one = three;
  one.term_count = 1;
  // Slots that are no longer in use load as zero, so the expected contract must have them cleared
  // too.
  one.terms[1] = PlayerContractTerm{};
  one.terms[2] = PlayerContractTerm{};
  upsert(one);
  EXPECT_EQ(term_rows(20), "0") << "the shrunk terms leave one row";

  // Fills all 16 slots and puts a 256-byte text in the last one. Liege 3 and proposer 2 differ
  // from the helper's values, so loading constants or swapped columns would be noticed.
  PlayerContract full = contract(21, CONTRACT_STATUS::ACTIVE, 0, 16);
  full.liege_id = player_id{3};
  full.proposed_by = player_id{2};
  set_text(full.terms[15], std::string(256, 'x'));
  full.terms[15].kind = CONTRACT_TERM_KIND::NOTE;
  upsert(full);
  upsert(contract(22, CONTRACT_STATUS::EXPIRED));

  Db_List_Result<PlayerContract> read = db_read_player_contracts(db);
  ASSERT_TRUE(read.ok) << read.error;
  // Stops the test on a wrong count, since the loop indexes three rows. They are expected in id
  // order: 20, 21, 22.
  ASSERT_EQ(read.rows.size(), 3u);
  const PlayerContract* expected[] = {&one, &full, nullptr};
  PlayerContract expired = contract(22, CONTRACT_STATUS::EXPIRED);
  expected[2] = &expired;
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(tprint("contract %", static_cast<u64>(expected[i]->id)));
    // Compares unused slots and the bytes after each text as well, so the loader has to leave
    // zeros there.
    EXPECT_EQ(std::memcmp(&read.rows[i], expected[i], sizeof(PlayerContract)), 0) << "every byte loads back";
  }
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(read.rows[0].terms[0].text),
                             size_t(read.rows[0].terms[0].text_length)),
            "tribute \"weekly\" \\ \n\t\x01 sp\xC3\xA9" "cial");

  // Rows the store may hold that no write makes: a gap, and a slot past the last.
  sql("INSERT INTO player_contract_terms (contract_id, term_index, kind, value_a) VALUES (22, 0, 1, 5), (22, 2, 6, 7), "
      "(22, 16, 1, 9)");
  read = db_read_player_contracts(db);
  ASSERT_TRUE(read.ok) << read.error;
  const PlayerContract& gapped = read.rows[2];
  // The count follows from the highest slot in use, 2 + 1 = 3, and not from the number of rows, of
  // which only two are usable.
  EXPECT_EQ(gapped.term_count, 3) << "slot 16 is ignored";
  EXPECT_EQ(gapped.terms[0].value_a, 5);
  EXPECT_EQ(gapped.terms[1].kind, CONTRACT_TERM_KIND::NONE) << "slot 1 stays zero";
  EXPECT_EQ(gapped.terms[2].kind, CONTRACT_TERM_KIND::NOTE);
  EXPECT_EQ(gapped.terms[2].value_a, 7);
}

// Two refusals are told apart: without a node id or token the write is reported as missing a
// lease, while a token or node that the database does not accept loses the fence.
TEST_F(Player_Contract_Rows_Test, WritesOnlyFromTheLiveControlNode) {
  struct Row {
    const char* name;
    const char* setup;
    const char* node;
    u64 token;
    const char* error;
  };
  // The order matters, because setup changes stay in the database for the rows after. The fourth
  // row makes node-b ready, and its prefix 10 beats 20; the fifth has to undo that before expiring
  // node-a, so that the expired lease is the only reason left.
  const Row rows[] = {
      {"no node id", "", "", LEASE, "upsert.player_contracts missing control-node lease"},
      {"no lease token", "", "node-a", 0, "upsert.player_contracts missing control-node lease"},
      {"a stale lease token", "", "node-a", LEASE + 1, "upsert.player_contracts lost the control-node lease fence"},
      {"a ready node with a lower id prefix", "UPDATE game_nodes SET simulation_ready = true WHERE node_id = 'node-b'",
       "node-a", LEASE, "upsert.player_contracts lost the control-node lease fence"},
      {"an expired lease",
       "UPDATE game_nodes SET simulation_ready = false WHERE node_id = 'node-b'; "
       "UPDATE game_nodes SET lease_expires_at = clock_timestamp() - interval '1 second' WHERE node_id = 'node-a'",
       "node-a", LEASE, "upsert.player_contracts lost the control-node lease fence"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (*row.setup) sql(row.setup);
    node_id = row.node;
    lease_token = row.token;
    // Carries two terms, so the count of term rows below would reveal terms written without their
    // contract.
    const PlayerContract pending = contract(30, CONTRACT_STATUS::PENDING, 0, 2);
    Db_Result<bool> r = db_upsert_player_contract(db, &pending);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, row.error);
  }
  EXPECT_EQ(sql("SELECT count(*) FROM player_contracts"), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM player_contract_terms"), "0");

  PlayerContract too_many = contract(31, CONTRACT_STATUS::PENDING);
  // One more than the 16 slots. The last row above left node-a with an expired lease, yet the
  // answer is "invalid contract", so the contract is checked before the fence.
  too_many.term_count = 17;
  EXPECT_EQ(db_upsert_player_contract(db, &too_many).error, "upsert.player_contracts invalid contract");
  too_many.term_count = -1;  // compared unsigned
  EXPECT_EQ(db_upsert_player_contract(db, &too_many).error, "upsert.player_contracts invalid contract");
  // A null pointer is refused with the same message and is not read.
  EXPECT_EQ(db_upsert_player_contract(db, nullptr).error, "upsert.player_contracts invalid contract");
}

TEST_F(Player_Contract_Rows_Test, PausesTheRunningWriterAroundTheStatement) {
  ASSERT_TRUE(db_async_start(db));
  // A write queued before the contract reaches the store first: the contract's row needs user 4.
  const char* insert_user = "INSERT INTO users (id, username, password, firstname, lastname, email) "
                            "VALUES (4, 'late', '', '', '', '')";
  ASSERT_TRUE(db_async_send_params(db, "create", "users", 4, insert_user, 0, nullptr, nullptr, nullptr, nullptr, 0,
                                   PGRES_COMMAND_OK));
  PlayerContract late = contract(40, CONTRACT_STATUS::PENDING, 0, 1);
  // Makes the contract depend on the queued insert: if the upsert ran ahead of the writer, user 4
  // would not exist and the write would fail.
  late.liege_id = player_id{4};
  upsert(late);
  EXPECT_TRUE(db.async_active) << "the writer runs again";
  // Setting a block has to leave the writer running in the same way.
  ASSERT_TRUE(db_set_player_block(db, 4, 1, true).ok);
  EXPECT_TRUE(db.async_active);
  ASSERT_TRUE(db_sync_barrier_begin(db, "test"));
  EXPECT_EQ(status_of(40), "1");
}

TEST_F(Player_Contract_Rows_Test, BlocksComeAndGo) {
  struct Step {
    u64 blocker, blocked;
    bool blocked_now;
    const char* rows_after;
  };
  // The steps build on each other, and each expected list shows the whole table as
  // blocker>blocked, sorted by both ids. Blocks have a direction: 2>1 and 1>2 are separate rows.
  const Step steps[] = {
      {2, 1, true, "2>1"},
      {1, 3, true, "1>3,2>1"},
      {1, 2, true, "1>2,1>3,2>1"},
      {1, 2, true, "1>2,1>3,2>1"},  // blocking again changes nothing
      {1, 3, false, "1>2,2>1"},
      {1, 3, false, "1>2,2>1"},  // nor unblocking a player not blocked
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(tprint("% % %", step.blocker, step.blocked_now ? "blocks" : "unblocks", step.blocked));
    Db_Result<bool> changed = db_set_player_block(db, step.blocker, step.blocked, step.blocked_now);
    ASSERT_TRUE(changed.ok) << changed.error;
    Db_List_Result<PlayerBlock> read = db_read_player_blocks(db);
    ASSERT_TRUE(read.ok) << read.error;
    std::string rows;
    // The two leading % signs are two placeholders, not an escape: the first takes the comma, left
    // empty before the first row, and the second the blocker.
    for (const PlayerBlock& b : read.rows) rows += tprint("%%>%", rows.empty() ? "" : ",", b.blocker_id, b.blocked_id);
    EXPECT_EQ(rows, step.rows_after);
  }
  Db_Result<bool> self = db_set_player_block(db, 1, 1, true);
  EXPECT_FALSE(self.ok) << "a player cannot block itself";
  // Looks only for the table name, so the rest of the database's message may vary.
  EXPECT_NE(self.error.find("player_blocks"), std::string::npos) << self.error;
}

}  // namespace database_player_contracts_test
