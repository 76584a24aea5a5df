#pragma once
// A fresh database per test, connected and migrated to the current schema.
#include "support/database_fixture.h"
#include "targets/server/database/migrations/database_migrations.h"
#include "targets/server/database/postgres_backend/database_statements.h"

class Migrated_Database_Test : public Database_Test {
 protected:
  void SetUp() override {
    Database_Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(db_connect(db, database_url()).ok);
    ASSERT_TRUE(run_migrations(db).ok);
  }
  void TearDown() override {
    db_disconnect(db);
    Database_Test::TearDown();
  }
  DatabaseState db;
};
