// Finance operations on the store: a loan origination as the control node runs it (the fence,
// the operation row, the loan, its gold stack on the borrower's quorl's tile), and a day's loan
// service for 1,000 players (half of them borrowers with gold on hand, 10^5 stored stacks in
// all) sent as one pipelined
// batch and as one statement per player. Beside them, a bare SELECT 1 on the same connection:
// the round trip every statement pays.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/format.h"
#include "generated/records.h"
#include "store/bench_database.h"
#include "support/database_fixture.h"
#include "targets/server/database/finance/database_finance.h"
#include "targets/server/database/migrations/database_migrations.h"
#include "targets/server/database/postgres_backend/database_kind_registry.h"
#include "targets/server/database/postgres_backend/database_statements.h"

namespace {

constexpr s64 PLAYERS = 1000;
constexpr u64 LEASE = 4242;
constexpr const char* NODE = "bench-node";
constexpr u64 LOAN_BASE = 1'000'000;      // day-service loans and their gold
constexpr u64 ORIGINATION_BASE = 10'000'000;  // loans made by the origination benchmark
constexpr u64 STORED_STACK_BASE = 20'000'000;
constexpr s64 STORED_STACKS = 100'000;

DatabaseState db;
s64 gold_type = 0;
s64 quorl_type = 0;
std::vector<u64> owners;

// Players 1..1000, each with a quorl in the one unit; the odd ones owe a 30-day loan and hold
// plenty of gold.
void build_world() {
  exec_or_die(db.connection,
              tprint("INSERT INTO users (id, username, password, firstname, lastname, email) "
                     "SELECT i, 'p' || i, '', 'a', 'b', 'e' || i FROM generate_series(1, %) i;"
                     "INSERT INTO game_nodes (node_id, lease_token, simulation_ready, lease_expires_at) "
                     "  VALUES ('%', %, true, clock_timestamp() + interval '1 day');"
                     "INSERT INTO simulation_units (id, min_x, min_y, size, owner_node_id, authority_epoch, ready) "
                     "  VALUES (1, -1, -1, 8, '%', 1, true);"
                     "INSERT INTO entities (id, entity_type, owner_id, x, y, health, simulation_unit_id) "
                     "SELECT 100000 + i, %, i, 16 + 32 * mod(i, 200), 16 + 32 * (i / 200), 100, 1 "
                     "FROM generate_series(1, %) i;"
                     "INSERT INTO player_loans (id, owner_id, principal, interest_accrued, interest_paid, outstanding, "
                     "  rate_bps, installment, origination_day, horizon_days, last_accrual_day, status) "
                     "SELECT % + i, i, 1000000, 0, 0, 1000000, 500, 1, 1, 30, 1, 0 "
                     "FROM generate_series(1, %) i WHERE mod(i, 2) = 1;"
                     "INSERT INTO item_stacks (id, item_type, count, state, owner_id, simulation_unit_id) "
                     "SELECT % + i, %, 1000000000, 0, i, 1 FROM generate_series(1, %) i WHERE mod(i, 2) = 1;"
                     "INSERT INTO item_slots (stack_id, owner_kind, owner_key, x, y, state) "
                     "SELECT % + i, 1, 1, mod(i, 200), i / 200, 4 FROM generate_series(1, %) i WHERE mod(i, 2) = 1;",
                     PLAYERS, NODE, LEASE, NODE, quorl_type, PLAYERS, LOAN_BASE, PLAYERS, LOAN_BASE, gold_type,
                     PLAYERS, LOAN_BASE, PLAYERS));
  // The rest of a stored world: 10^5 stacks of every player's goods.
  exec_or_die(db.connection,
              tprint("INSERT INTO item_stacks (id, item_type, count, state, owner_id, simulation_unit_id) "
                     "SELECT % + i, (SELECT id FROM item_types WHERE name = 'Log'), 5, 0, 1 + mod(i, %), 1 "
                     "FROM generate_series(1, %) i;"
                     "INSERT INTO item_slots (stack_id, owner_kind, owner_key, x, y, state) "
                     "SELECT % + i, 1, 1, mod(i, 256), mod(i / 256, 256), 4 FROM generate_series(1, %) i;",
                     STORED_STACK_BASE, PLAYERS, STORED_STACKS, STORED_STACK_BASE, STORED_STACKS));
  exec_or_die(db.connection, "ANALYZE");
  for (s64 p = 1; p <= PLAYERS; p++) owners.push_back(static_cast<u64>(p));
}

void BM_SelectOneRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    PGresult* r = PQexec(db.connection, "SELECT 1");
    benchmark::DoNotOptimize(r);
    PQclear(r);
  }
  state.SetItemsProcessed(state.iterations());
}

// Each iteration a new request of a different player: 100 gold over 10 days.
void BM_LoanOrigination(benchmark::State& state) {
  static u64 next = 0;
  for (auto _ : state) {
    const u64 request = ORIGINATION_BASE + ++next;
    const u64 owner = 1 + next % PLAYERS;
    PlayerLoan loan{};
    loan.id = static_cast<player_loan_id>(request);
    loan.owner_id = static_cast<player_id>(owner);
    loan.principal = 100;
    loan.outstanding = 100;
    loan.rate_bps = 300;
    loan.installment = 11;
    loan.origination_day = 1;
    loan.last_accrual_day = 1;
    loan.horizon_days = 10;
    Db_Finance_Origination made = db_finance_originate(db, NODE, LEASE, request, owner, 100, 10, 11,
                                                       LOAN_APPLICATION_RESULT::OK, &loan, gold_type, quorl_type);
    if (!made.error.empty() || made.result != LOAN_APPLICATION_RESULT::OK) {
      state.SkipWithError(made.error.empty() ? "origination refused" : made.error.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// One day of 1,000 players per iteration (a new day each time, so each one charges).
s64 next_day = 1;

void BM_DayServiceBatch(benchmark::State& state) {
  for (auto _ : state) {
    Db_Finance_Day_Service day = db_finance_service_owners(db, NODE, LEASE, owners, ++next_day, gold_type);
    if (!day.ok) {
      state.SkipWithError(day.error.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * PLAYERS);
}

void BM_DayServicePerPlayer(benchmark::State& state) {
  for (auto _ : state) {
    const s64 day = ++next_day;
    for (u64 owner : owners) {
      Db_Finance_Service one = db_finance_service_owner(db, NODE, LEASE, owner, day, gold_type);
      if (!one.error.empty()) {
        state.SkipWithError(one.error.c_str());
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * PLAYERS);
}

BENCHMARK(BM_SelectOneRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LoanOrigination)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DayServiceBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_DayServicePerPlayer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  const char* url = bench_database_base_url();
  if (!url || !*url) {
    std::printf("finance_bench: skipped, no database (set QUORLS_TEST_DATABASE_URL or QUORLS_DATABASE_URL)\n");
    return 0;
  }
  DatabaseState admin;
  if (!db_connect(admin, url).ok) return 1;
  std::string name = tprint("quorls_bench_finance_%", getpid());
  exec_or_die(admin.connection, tprint("CREATE DATABASE %", name));
  std::string scratch_url = database_url_with_name(url, name);
  if (!db_connect(db, scratch_url).ok || !run_migrations(db).ok || !db_seed_item_types(db).ok ||
      !db_seed_entity_types(db).ok) {
    exec_or_die(admin.connection, tprint("DROP DATABASE % WITH (FORCE)", name));
    return 1;
  }
  gold_type = db_item_type_id(db, &type_info_Gold);
  quorl_type = db_entity_type_id(db, type_of<Quorl>());
  std::printf("database: %s (scratch database %s)\n", db_redacted_url(url).c_str(), name.c_str());
  build_world();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  db_disconnect(db);
  exec_or_die(admin.connection, tprint("DROP DATABASE % WITH (FORCE)", name));
  db_disconnect(admin);
  return 0;
}
