# One routed game command on the main thread, on a scratch store: at the origin (the barrier, the
# chunk's authority read, the owner's record) and at the owner (the sender's lease check, the
# acceptance checks, the queue), each beside a synchronous SELECT 1 behind the same barrier on the
# same connection in the same run (target: each at most 3x); the cost per command of a frame with
# 1, 10 and 100 routed commands, which share one barrier per node; and, between real server processes,
# the commands per second that players on one node get run on another and answered, beside the
# same commands submitted on the owning node in the same run. Needs QUORLS_TEST_DATABASE_URL (or
# QUORLS_DATABASE_URL).
quorls_benchmark(command_routing_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/command_routing_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_routing_rate_bench.cpp
  DEPS quorls_server quorls_testing quorls_server_process quorls_test_client)
