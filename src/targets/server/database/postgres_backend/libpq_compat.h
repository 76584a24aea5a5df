#pragma once
// The three pipeline calls that only newer libpq releases have, over what older ones offer:
// a pipeline sync, a socket wait with an absolute deadline, and the deadline clock. With a
// libpq that has them, the native calls are used. Keeps no state.
#include <libpq-fe.h>

#include "engine/base.h"

// Queues a pipeline sync. 1 on success, 0 on failure (as PQsendPipelineSync).
s32 db_pq_send_pipeline_sync(PGconn* connection);

// Waits until the socket is readable and/or writable or end_time_usec (on the clock of
// db_pq_current_time_usec; -1 waits forever, 0 does not wait) passes. Returns >0 when ready,
// 0 on timeout, <0 on error (errno set), as PQsocketPoll.
s32 db_pq_socket_poll(s32 socket, bool for_read, bool for_write, s64 end_time_usec);

// Microseconds on the wall clock, as PQgetCurrentTimeUSec.
s64 db_pq_current_time_usec();
