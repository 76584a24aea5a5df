#pragma once
// A fresh PostgreSQL database per test, created from QUORLS_TEST_DATABASE_URL (the private
// cluster that scripts/test starts) and dropped afterwards. Without the URL the test is skipped,
// except under CI, where a missing database is a failure.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <string>

class Database_Test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Connection string of this test's own database (key=value form; libpq accepts it anywhere
  // a URL is accepted).
  const std::string& database_url() const { return url_; }
  const std::string& database_name() const { return name_; }

  // A synchronous connection to this test's database, owned by the fixture.
  PGconn* connection();
  // Runs SQL on connection(); fails the test on error. Returns the first column of the first
  // row, or "" when there is none.
  std::string sql(const std::string& statement);

 private:
  std::string admin_url_;
  std::string url_;
  std::string name_;
  PGconn* conn_ = nullptr;
};

// Connection string equal to base with its database name replaced.
std::string database_url_with_name(const std::string& base, const std::string& dbname);
