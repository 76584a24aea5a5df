#pragma once
// The account rows (`users`): every account read into an Account record.
// State: main thread only, synchronous main connection (callers bracket it with a barrier while
// the pipelined writer runs).
#include "generated/records.h"
#include "targets/server/database/postgres_backend/database_state.h"

// Every account in store order. The texts live in the calling thread's temporary storage. A
// missing or unusable stored timetable reads as the default with timetable_needs_repair set,
// and logs a content warning; it never fails the read.
Db_List_Result<Account> db_read_accounts(DatabaseState& db);
