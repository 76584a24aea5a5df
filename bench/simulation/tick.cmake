# Whole ticks of 2,000 to 20,000 working quorls over 16 and 64 units beside the 1/240 s budget:
# steady-state tick (mean, p99 and maximum, each phase's mean), the unit phase on 1 to 8 workers,
# and the claim rate of the first assignment wave (the durable claim on a scratch database when
# QUORLS_TEST_DATABASE_URL is set). With that database, the store mode too (tick_store_bench.cpp):
# the server's own start-up and frames with the store on, beside the same world with it off.
quorls_benchmark(tick_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/tick_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/tick_store_bench.cpp
  DEPS quorls_server quorls_database quorls_simulation quorls_testing)
target_include_directories(tick_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
