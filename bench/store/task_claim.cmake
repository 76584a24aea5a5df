# Durable task assignment claims per second (1,000 idle quorls, 1,000 queued task trees), the
# pipelined claim beside the synchronous one it replaced and beside a bare SELECT 1 round trip on
# the same connection, and on a table of a million tasks, in a scratch database created on the server
# named by QUORLS_TEST_DATABASE_URL or QUORLS_DATABASE_URL (skipped without one).
quorls_benchmark(task_claim_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/task_claim_bench.cpp DEPS quorls_database quorls_testing)
target_include_directories(task_claim_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
