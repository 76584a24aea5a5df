// Keeps no state; safe from any thread.
#include "targets/server/database/postgres_backend/libpq_compat.h"

#include <cerrno>
#include <ctime>
#include <poll.h>

#if defined(LIBPQ_HAS_SOCKET_POLL)
#define QUORLS_NATIVE_SOCKET_POLL 1
#endif

s32 db_pq_send_pipeline_sync(PGconn* connection) {
#if defined(LIBPQ_HAS_SEND_PIPELINE_SYNC)
  return PQsendPipelineSync(connection);
#else
  // Older libpq: the sync also tries a flush; on a nonblocking connection a partial write is
  // not an error, and the pump flushes the rest.
  return PQpipelineSync(connection);
#endif
}

s64 db_pq_current_time_usec() {
#if defined(QUORLS_NATIVE_SOCKET_POLL)
  return PQgetCurrentTimeUSec();
#else
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<s64>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
#endif
}

s32 db_pq_socket_poll(s32 socket, bool for_read, bool for_write, s64 end_time_usec) {
#if defined(QUORLS_NATIVE_SOCKET_POLL)
  return PQsocketPoll(socket, for_read, for_write, end_time_usec);
#else
  if (!for_read && !for_write) return 0;
  if (socket < 0) {
    errno = EINVAL;
    return -1;
  }
  pollfd fd{};
  fd.fd = socket;
  if (for_read) fd.events |= POLLIN;
  if (for_write) fd.events |= POLLOUT;
  for (;;) {
    int timeout_ms = -1;
    if (end_time_usec == 0) {
      timeout_ms = 0;
    } else if (end_time_usec > 0) {
      s64 left = end_time_usec - db_pq_current_time_usec();
      timeout_ms = left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
    }
    int n = poll(&fd, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
#endif
}
