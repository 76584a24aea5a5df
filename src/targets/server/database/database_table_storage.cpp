// State: main thread only, on a synchronous connection.
#include "targets/server/database/database_table_storage.h"

#include "engine/format.h"
#include "engine/log/log.h"
#include "targets/server/database/postgres_backend/database_statements.h"

namespace {

// PQescapeIdentifier allocates its answer, which must be released with PQfreemem. An empty string
// can stand for failure because a quoted name has at least its two quotes.
std::string quoted_identifier(PGconn* connection, std::string_view name) {
  char* escaped = PQescapeIdentifier(connection, name.data(), name.size());
  if (!escaped) return {};
  std::string text = escaped;
  PQfreemem(escaped);
  return text;
}

}  // namespace

// Returns an empty string when the setting is in place, else the reason. The catalogue is asked
// first so that a table already set is spared the ALTER and its lock.
std::string db_apply_rewritten_table_storage(DatabaseState& db, std::string_view table) {
  if (!db.connection) return "no database connection";
  std::string option = tprint("fillfactor=%", DB_REWRITTEN_TABLE_FILLFACTOR);
  std::string name(table);
  const char* values[2] = {name.c_str(), option.c_str()};
  // Options are stored as text such as name=value, so the option is compared as a whole string.
  // Coalesce is needed because reloptions is NULL for a table without options, and to_regclass
  // yields NULL for an unknown table, giving zero rows instead of an error.
  PGresult* result = db_pq_exec_params(db,
                                       "SELECT coalesce(reloptions, '{}') @> ARRAY[$2::text] FROM pg_class "
                                       "WHERE oid = to_regclass($1)",
                                       2, nullptr, values, nullptr, nullptr, 0);
  Db_Check check = db_result_ok(result, PGRES_TUPLES_OK, "storage", table);
  if (!check.ok) {
    PQclear(result);
    return check.error;
  }
  if (PQntuples(result) != 1) {
    PQclear(result);
    return tprint("table % does not exist", table);
  }
  bool already = db_text_value(result, 0, 0) == "t";
  PQclear(result);
  if (already) return {};
  // ALTER TABLE takes no parameters, so the name is quoted into the text.
  std::string identifier = quoted_identifier(db.connection, table);
  if (identifier.empty()) return tprint("table name % cannot be quoted", table);
  result = db_pq_exec(db, tprint("ALTER TABLE % SET (fillfactor = %)", identifier,
                                            DB_REWRITTEN_TABLE_FILLFACTOR));
  check = db_result_ok(result, PGRES_COMMAND_OK, "storage", table);
  PQclear(result);
  return check.ok ? std::string() : check.error;
}

void db_apply_rewritten_tables_storage(DatabaseState& db) {
  for (std::string_view table : DB_REWRITTEN_TABLES) {
    // A failure is only a warning, and the remaining tables are still tried.
    std::string error = db_apply_rewritten_table_storage(db, table);
    if (!error.empty()) log_warning(DB, "table storage setting for % not applied: %", table, error);
  }
}
