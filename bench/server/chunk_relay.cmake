# The chunk relay's forwarding: one client message to the subscribers of one chunk among 25,000
# remote subscriptions (1,000 players x 25 chunks), through the indexes beside a walk of every
# subscription in the same run (target: at least 20x).
quorls_benchmark(chunk_relay_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/chunk_relay_bench.cpp DEPS quorls_server)
