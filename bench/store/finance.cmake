# A loan origination's round trip (the fenced, idempotent finance statement that inserts the loan,
# its gold stack and slot) and a day's loan service for 1,000 players as one pipelined batch and
# as one statement per player (10^5 stored stacks), beside a bare SELECT 1 on the same connection, in a scratch
# database on the server named by QUORLS_TEST_DATABASE_URL or QUORLS_DATABASE_URL (skipped
# without one).
quorls_benchmark(finance_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/finance_bench.cpp DEPS quorls_database quorls_testing)
target_include_directories(finance_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
