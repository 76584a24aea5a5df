#pragma once
// Schema migrations compiled into the server, applied in version order under a session-level
// advisory lock. State: main thread only, on the main connection, before the pipeline starts.
#include <span>
#include <string_view>

#include "targets/server/database/postgres_backend/database_state.h"

struct Migration {
  s64 version;
  std::string_view sql;
};

// The three migrations, in version order.
std::span<const Migration> database_migrations();

// The schema's migrations, then the storage settings of the rewritten tables.
Db_Result<bool> run_migrations(DatabaseState& db);
// The same over a given list (tests run broken migrations through it).
Db_Result<bool> run_migrations(DatabaseState& db, std::span<const Migration> migrations);

constexpr s32 DB_MIGRATION_LOCK_KEY_1 = 1414682190;
constexpr s32 DB_MIGRATION_LOCK_KEY_2 = 1296843847;
