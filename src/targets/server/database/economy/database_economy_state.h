#pragma once
// The economy's durable state: the accounting row, the frozen base prices, the production events
// with their lines and the closed days. The load rebuilds economy_runtime from them and from the
// handle's exchange caches; the day close writes one closed day and moves the open day on in one
// statement fenced by the control-node lease; the production-event write is fenced by the
// authority of the unit where the production happened (or by the control node, unit 0).
// State: main thread only, main connection, synchronous: the load and the close need the
// caller's barrier; the production-event writes enter and leave one themselves.
#include <libpq-fe.h>

#include <string_view>
#include <vector>

#include "generated/records.h"
#include "targets/server/database/postgres_backend/database_state.h"

// The frozen real price basis holds one row per economy item kind.
constexpr s64 DB_ECONOMY_FROZEN_PRICE_ROWS = 12;

// Seeds the accounting state and the base prices on the very first start (writer fence), then
// resets and rebuilds economy_runtime. False on the first failed step; the runtime stays as far
// as it was rebuilt.
bool db_load_economy_state(DatabaseState& db, std::string_view node_id, u64 lease_token);

// Writes the runtime's closed day game_day and advances the durable open day to at least
// next_open_day (= game_day + 1). Value true when ok.
Db_Result<bool> db_create_final_economic_day_atomic(DatabaseState& db, s64 game_day, s64 next_open_day);

// Stores one accepted event with its lines, idempotent by id. unit_id and authority_epoch are
// both 0 when the control node writes outside any unit; chunk is the event's chunk.
Db_Result<bool> db_create_economic_production_event(DatabaseState& db, const EconomicProductionEvent& event,
                                                    std::string_view node_id, u64 lease_token, u64 unit_id,
                                                    u64 authority_epoch, vec2l chunk);
// Several events, each with its own stamp, as one prepared statement of row arrays (a second
// write of one id goes into a statement of its own), answered in one round trip behind one barrier
// ("economic production events") while the pipelined writer runs. A statement that fails is sent
// again one event per statement, so each write's result is what db_create_economic_production_event
// would answer for it.
struct Db_Production_Event_Write {
  const EconomicProductionEvent* event = nullptr;
  std::string_view node_id;
  u64 lease_token = 0;
  u64 unit_id = 0;
  u64 authority_epoch = 0;
  vec2l chunk{};
  Db_Result<bool> result;
};
void db_create_economic_production_events(DatabaseState& db, std::vector<Db_Production_Event_Write>& writes);
// How many barriers the production-event writes have entered since start-up.
u64 db_production_event_barriers();

// A statement without parameters, run synchronously: its result when it returned rows, else
// null (the failure is logged by the result check).
PGresult* db_economy_query(DatabaseState& db, std::string_view statement, std::string_view table);
struct Db_Economy_S64 {
  s64 value = 0;
  bool ok = false;
};
// A decimal text cell; missing column or NULL: 0 and not ok.
Db_Economy_S64 db_economy_s64(const PGresult* result, s32 row, const char* column);
// "true", "t" and "1" are true; anything else, a missing column and NULL are false.
bool db_economy_bool(const PGresult* result, s32 row, const char* column);
