// Statement trains in one round trip against the real database: each statement with the answer
// it would have alone, in order, one transaction until a statement fails, prepared statements prepared, renewed and prepared
// again after a failed prepare, and the connection left outside pipeline mode.
#include "targets/server/database/postgres_backend/database_round_trip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/database_fixture.h"
#include "targets/server/database/postgres_backend/database_statements.h"

namespace database_round_trip_test {
namespace {

// Each statement inserts its value into `rt` and returns it; held as text parameters.
struct Train {
  std::vector<std::string> values;
  std::vector<const char*> pointers;
  std::vector<Db_Batch_Statement> statements;
  void add(const char* prepared_name, std::string_view text, s64 value) {
    values.push_back(std::to_string(value));
    prepared.push_back(prepared_name);
    texts.push_back(text);
  }
  const std::vector<Db_Batch_Statement>& build() {
    pointers.clear();
    for (const std::string& v : values) pointers.push_back(v.c_str());
    statements.clear();
    for (size_t i = 0; i < values.size(); ++i) {
      Db_Batch_Statement& s = statements.emplace_back();
      s.prepared_name = prepared[i];
      s.text = texts[i];
      s.nparams = 1;
      s.values = &pointers[i];
    }
    return statements;
  }
  std::vector<const char*> prepared;
  std::vector<std::string_view> texts;
};

constexpr std::string_view INSERT = "INSERT INTO rt VALUES ($1::int8) RETURNING id";

// "ok <id>", or the failing answer's SQLSTATE, or "none".
std::vector<std::string> answers(std::vector<PGresult*> results) {
  std::vector<std::string> out;
  for (PGresult* r : results) {
    if (!r) {
      out.push_back("none");
    } else if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) {
      out.push_back("ok " + std::string(db_text_value(r, 0, 0)));
    } else {
      const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
      out.push_back(state ? state : PQresStatus(PQresultStatus(r)));
    }
    PQclear(r);
  }
  return out;
}

class Round_Trip_Test : public Database_Test {
 protected:
  void SetUp() override {
    Database_Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(db_connect(db, database_url()).ok);
    sql("CREATE TABLE rt (id int8 PRIMARY KEY)");
  }
  void TearDown() override {
    db_disconnect(db);
    Database_Test::TearDown();
  }
  std::string session(const char* query) {
    PGresult* r = db_pq_exec(db, query);
    std::string text = PQresultStatus(r) == PGRES_TUPLES_OK ? std::string(db_text_value(r, 0, 0)) : "error";
    PQclear(r);
    return text;
  }
  DatabaseState db;
};

TEST_F(Round_Trip_Test, EachStatementIsItsOwnTransactionAndIsAnsweredInOrder) {
  Train train;
  train.add(nullptr, INSERT, 1);
  train.add(nullptr, INSERT, 1);  // the key is taken: only this statement fails
  train.add("rt_insert", INSERT, 2);
  train.add(nullptr, "SELECT 1 FROM rt WHERE id = $1::int8", 9);  // no row: answered, not failed
  train.add("rt_insert", INSERT, 3);
  std::vector<std::string> expected = {"ok 1", "23505", "ok 2", "PGRES_TUPLES_OK", "ok 3"};
  EXPECT_EQ(answers(db_exec_each_in_one_round_trip(db, train.build())), expected);
  EXPECT_EQ(PQpipelineStatus(db.connection), PQ_PIPELINE_OFF);
  EXPECT_EQ(session("SELECT string_agg(id::text, ',' ORDER BY id) FROM rt"), "1,2,3");
  EXPECT_TRUE(db_exec_each_in_one_round_trip(db, {}).empty());
}

// A train without a failure runs as one transaction (one commit for all); one with a failure runs
// again statement by statement, each in its own transaction, and only the failing one is lost.
TEST_F(Round_Trip_Test, ATrainIsOneTransactionUntilAStatementFails) {
  constexpr std::string_view INSERT_TX = "INSERT INTO rt VALUES ($1::int8) RETURNING txid_current()";
  Train clean;
  for (s64 id : {1, 2, 3}) clean.add(nullptr, INSERT_TX, id);
  std::vector<std::string> together = answers(db_exec_each_in_one_round_trip(db, clean.build()));
  ASSERT_EQ(together.size(), 3u);
  EXPECT_EQ(together[0].rfind("ok ", 0), 0u) << together[0];
  EXPECT_EQ(together[1], together[0]);
  EXPECT_EQ(together[2], together[0]);

  Train failing;
  for (s64 id : {4, 1, 5}) failing.add(nullptr, INSERT_TX, id);
  std::vector<std::string> apart = answers(db_exec_each_in_one_round_trip(db, failing.build()));
  ASSERT_EQ(apart.size(), 3u);
  EXPECT_EQ(apart[1], "23505");
  EXPECT_EQ(apart[0].rfind("ok ", 0), 0u) << apart[0];
  EXPECT_NE(apart[2], apart[0]) << "each in a transaction of its own";
  EXPECT_EQ(session("SELECT string_agg(id::text, ',' ORDER BY id) FROM rt"), "1,2,3,4,5");
}

// The runs of a prepared statement count across trains as they do for single statements: the
// train that crosses a renewal drops and prepares it again, and the session holds it once. A
// prepare that fails fails the train's uses of it, and the next train prepares it again.
TEST_F(Round_Trip_Test, PreparedStatementsArePreparedRenewedAndPreparedAgainAfterAFailure) {
  s64 next = 1;
  std::vector<std::string> prepared_at;
  for (s64 size : {40, 20, 10}) {
    Train train;
    std::vector<std::string> expected;
    for (s64 i = 0; i < size; ++i, ++next) {
      train.add("rt_insert", INSERT, next);
      expected.push_back("ok " + std::to_string(next));
    }
    EXPECT_EQ(answers(db_exec_each_in_one_round_trip(db, train.build())), expected) << "train of " << size;
    prepared_at.push_back(session("SELECT prepare_time::text FROM pg_prepared_statements WHERE name = 'rt_insert'"));
  }
  EXPECT_EQ(prepared_at[1], prepared_at[0]) << "runs 41-60 cross no renewal";
  EXPECT_NE(prepared_at[2], prepared_at[1]) << "runs 61-70 cross the renewal at 64";
  EXPECT_EQ(session("SELECT count(*) FROM rt"), "70");
  EXPECT_EQ(session("SELECT count(*) FROM pg_prepared_statements WHERE name = 'rt_insert'"), "1");

  Train broken;
  broken.add("rt_other", "INSERT INTO no_such_table VALUES ($1::int8) RETURNING 1", 1);
  broken.add("rt_other", "INSERT INTO no_such_table VALUES ($1::int8) RETURNING 1", 2);
  EXPECT_EQ(answers(db_exec_each_in_one_round_trip(db, broken.build())),
            (std::vector<std::string>{"42P01", "42P01"}))
      << "each use answers with its prepare's error (no such table)";
  sql("CREATE TABLE no_such_table (id int8)");
  EXPECT_EQ(answers(db_exec_each_in_one_round_trip(db, broken.build())), (std::vector<std::string>{"ok 1", "ok 1"}));
}

}  // namespace
}  // namespace database_round_trip_test
