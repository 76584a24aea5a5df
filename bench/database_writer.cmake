# Row upserts per frame through the pipelined writer, beside synchronous row-by-row statements
# and COPY of the same rows, on the database named by QUORLS_TEST_DATABASE_URL or
# QUORLS_DATABASE_URL (skipped without one).
quorls_benchmark(database_writer_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/database_writer_bench.cpp
  DEPS quorls_database)
