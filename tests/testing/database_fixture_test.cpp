#include "support/database_fixture.h"

// The fixture itself: every test gets an empty database of its own on the private cluster.
TEST_F(Database_Test, EachTestGetsAFreshEmptyDatabase) {
  EXPECT_EQ(sql("SELECT current_database()"), database_name());
  EXPECT_EQ(sql("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0");
  sql("CREATE TABLE t (x int)");
  sql("INSERT INTO t VALUES (7)");
  EXPECT_EQ(sql("SELECT x FROM t"), "7");
}

TEST(DatabaseUrl, ReplacesTheDatabaseNameOfUrlsAndKeyValueStrings) {
  EXPECT_EQ(database_url_with_name("postgresql://postgres@/postgres?host=/tmp/x", "abc"),
            "user='postgres' host='/tmp/x' dbname='abc'");
  EXPECT_EQ(database_url_with_name("host=/s dbname=old", "new"), "host='/s' dbname='new'");
  EXPECT_EQ(database_url_with_name("postgresql://[", "x"), "");
}
