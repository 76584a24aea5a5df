#pragma once
// A scratch database of a benchmark on the cluster of bench_database_base_url(): made migrated, or
// as a copy of another database (a template), and dropped at the end. `error` says why it could
// not be made ready; a failed CREATE or DROP ends the run (bench_database.h).
#include <libpq-fe.h>

#include <string>

#include "engine/format.h"
#include "store/bench_database.h"
#include "support/database_fixture.h"
#include "targets/server/database/migrations/database_migrations.h"
#include "targets/server/database/postgres_backend/database_statements.h"

struct Bench_Scratch_Database {
  PGconn* admin = nullptr;
  std::string name;
  std::string url;
  std::string error;

  // A fresh database `name`, migrated; or, with `copy_of`, a copy of that database (which nothing
  // may be connected to meanwhile), already migrated as it is.
  Bench_Scratch_Database(const char* base, std::string database_name, const std::string& copy_of = "")
      : name(std::move(database_name)) {
    admin = PQconnectdb(base);
    exec_or_die(admin, "CREATE DATABASE " + name + (copy_of.empty() ? std::string() : " TEMPLATE " + copy_of));
    url = database_url_with_name(base, name);
    if (!copy_of.empty()) return;
    DatabaseState db;
    if (!db_connect(db, url).ok || !run_migrations(db).ok) error = "could not migrate the scratch database";
    db_disconnect(db);
  }
  ~Bench_Scratch_Database() {
    exec_or_die(admin, "DROP DATABASE " + name + " WITH (FORCE)");
    PQfinish(admin);
  }
  Bench_Scratch_Database(const Bench_Scratch_Database&) = delete;
  Bench_Scratch_Database& operator=(const Bench_Scratch_Database&) = delete;
};
