/*
 * Gives each test its own PostgreSQL database. SetUp creates it over a short administrative
 * connection and derives a connection string for it; connection() opens the test's own session on
 * first use, and sql() runs through that. TearDown closes this session before dropping the
 * database over another administrative connection.
 */
#include "support/database_fixture.h"

#include <atomic>
#include <cstdlib>
#include <random>
#include <unistd.h>

namespace {

std::string quote_conninfo_value(const char* v) {
  std::string out = "'";
  for (const char* p = v; *p; ++p) {
    // Inside a quoted conninfo value a quote and a backslash each need a backslash in front: a'b
    // becomes 'a\'b'.
    if (*p == '\'' || *p == '\\') out.push_back('\\');
    out.push_back(*p);
  }
  out.push_back('\'');
  return out;
}

std::string unique_database_name() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  // The process id separates parallel test programs and the counter separates tests within one.
  // The name has only lower-case letters, digits and underscores, so SQL can use it unquoted.
  return "quorls_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" + std::to_string(rd() % 100000);
}

}  // namespace

std::string database_url_with_name(const std::string& base, const std::string& dbname) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(base.c_str(), &err);
  if (!opts) {
    PQfreemem(err);
    return "";
  }
  std::string out;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (std::string(o->keyword) == "dbname") continue;
    // Unset and empty options are left out so that libpq applies its defaults. With the name b,
    // "host=h dbname=a" becomes "host='h' dbname='b'".
    if (!o->val || !*o->val) continue;
    out += std::string(o->keyword) + "=" + quote_conninfo_value(o->val) + " ";
  }
  out += "dbname=" + quote_conninfo_value(dbname.c_str());
  PQconninfoFree(opts);
  return out;
}

void Database_Test::SetUp() {
  const char* url = std::getenv("QUORLS_TEST_DATABASE_URL");
  if (!url || !*url) {
    if (std::getenv("CI")) {
      FAIL() << "QUORLS_TEST_DATABASE_URL is not set; database tests cannot run under CI without it";
    }
    GTEST_SKIP() << "QUORLS_TEST_DATABASE_URL is not set (scripts/test starts a private PostgreSQL)";
  }
  admin_url_ = url;
  name_ = unique_database_name();
  PGconn* admin = PQconnectdb(admin_url_.c_str());
  ASSERT_EQ(PQstatus(admin), CONNECTION_OK) << PQerrorMessage(admin);
  PGresult* r = PQexec(admin, ("CREATE DATABASE " + name_).c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  // The message belongs to the connection, so it is copied before PQfinish. The assertion comes
  // after the clean-up because it leaves SetUp when it fails.
  std::string error = PQerrorMessage(admin);
  PQclear(r);
  PQfinish(admin);
  ASSERT_TRUE(ok) << error;
  url_ = database_url_with_name(admin_url_, name_);
  ASSERT_FALSE(url_.empty());
}

void Database_Test::TearDown() {
  if (conn_) {
    PQfinish(conn_);
    conn_ = nullptr;
  }
  // GoogleTest calls TearDown even after a skipped or failed SetUp; an empty name means that no
  // database was attempted.
  if (name_.empty()) return;
  PGconn* admin = PQconnectdb(admin_url_.c_str());
  if (PQstatus(admin) == CONNECTION_OK) {
    // FORCE ends sessions that are still connected, which would otherwise block the drop.
    PGresult* r = PQexec(admin, ("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)").c_str());
    PQclear(r);
  }
  PQfinish(admin);
}

PGconn* Database_Test::connection() {
  if (!conn_) {
    conn_ = PQconnectdb(url_.c_str());
    EXPECT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
  }
  return conn_;
}

std::string Database_Test::sql(const std::string& statement) {
  PGresult* r = PQexec(connection(), statement.c_str());
  ExecStatusType status = PQresultStatus(r);
  EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
      << statement << ": " << PQerrorMessage(connection());
  std::string value;
  // An SQL NULL also reads as "". When the text holds several statements, PQexec gives only the
  // last one's result.
  if (status == PGRES_TUPLES_OK && PQntuples(r) > 0 && PQnfields(r) > 0) value = PQgetvalue(r, 0, 0);
  PQclear(r);
  return value;
}
