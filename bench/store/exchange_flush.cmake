# The frame flush's exchange step with 10 changed exchanges among 10 and among 1,000 (and a
# flush with none changed), on a scratch database from QUORLS_TEST_DATABASE_URL (skipped without
# one).
quorls_benchmark(exchange_flush_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/exchange_flush_bench.cpp
  DEPS quorls_server quorls_testing)
target_include_directories(exchange_flush_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
