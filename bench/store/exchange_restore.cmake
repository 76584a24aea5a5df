# One exchange's market restored from the store (10,000 resting orders over 5,000 prices and
# its trades) beside reading the same rows without placing them, on the database named by
# QUORLS_TEST_DATABASE_URL or QUORLS_DATABASE_URL (skipped without one).
quorls_benchmark(exchange_restore_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/exchange_restore_bench.cpp
  DEPS quorls_server quorls_testing)
