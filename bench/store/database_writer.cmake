# Row upserts per frame through the pipelined writer, beside synchronous row-by-row statements
# and COPY of the same rows; creature and block rows through the store's writers, gathered and
# one statement per row, beside COPY. On the database named by QUORLS_TEST_DATABASE_URL or
# QUORLS_DATABASE_URL (skipped without one); the store's tables go into a scratch database.
quorls_benchmark(database_writer_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/database_writer_bench.cpp
  DEPS quorls_database quorls_testing)
target_include_directories(database_writer_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
