#pragma once
// Statements a benchmark runs on its scratch database to set it up: a failure ends the run with
// the statement and the server's message, since a half-built fixture would measure nothing.
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// The cluster a benchmark makes its scratch databases on: QUORLS_TEST_DATABASE_URL, else
// QUORLS_DATABASE_URL; null when neither is set (the benchmark then skips).
inline const char* bench_database_base_url() {
  const char* url = std::getenv("QUORLS_TEST_DATABASE_URL");
  if (!url || !*url) url = std::getenv("QUORLS_DATABASE_URL");
  return url && *url ? url : nullptr;
}

inline void exec_or_die(PGconn* conn, const std::string& sql) {
  PGresult* r = PQexec(conn, sql.c_str());
  ExecStatusType status = PQresultStatus(r);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_COPY_IN) {
    std::fprintf(stderr, "%.200s: %s", sql.c_str(), PQerrorMessage(conn));
    std::exit(1);
  }
  PQclear(r);
}

// The one value of a one-row, one-column query.
inline std::string query_text(PGconn* conn, const std::string& sql) {
  PGresult* r = PQexec(conn, sql.c_str());
  if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) {
    std::fprintf(stderr, "%.200s: %s", sql.c_str(), PQerrorMessage(conn));
    std::exit(1);
  }
  std::string out = PQgetvalue(r, 0, 0);
  PQclear(r);
  return out;
}
