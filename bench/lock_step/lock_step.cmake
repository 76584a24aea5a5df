# Lock-step on loopback with real server processes: ticks per second of one small world on one
# node beside the same world over three nodes (target: at least 0.5x), and how soon the three
# get back to real time after one of them stalls for 250 ms (target: within 1 s). Needs
# QUORLS_TEST_DATABASE_URL (or QUORLS_DATABASE_URL) for the nodes' scratch databases.
quorls_benchmark(lock_step_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/lock_step_bench.cpp
  DEPS quorls_server quorls_server_process)
