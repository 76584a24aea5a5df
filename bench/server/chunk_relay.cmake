# The chunk relay: forwarding one client message to the subscribers of one chunk among 25,000
# remote subscriptions (1,000 players x 25 chunks), through the indexes beside a walk of every
# subscription in the same run (target: at least 20x); and, between real server processes, the
# creature updates per second a client on one node receives of a chunk of another, beside the
# same client on the chunk's own node over the same window (target: at least 0.5x). The second
# needs QUORLS_TEST_DATABASE_URL (or QUORLS_DATABASE_URL) for its scratch database.
quorls_benchmark(chunk_relay_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/chunk_relay_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chunk_relay_rate_bench.cpp
  DEPS quorls_server quorls_server_process quorls_test_client)
