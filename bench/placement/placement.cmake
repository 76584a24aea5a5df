# One placement cycle between two real server processes, moving a unit that holds 1,000 and
# 5,000 quorls, beside the drain's forced writes of the same creature rows alone in the same run
# (target: the cycle at most 1.5x the writes, and below the 2.0 s time-out at 5,000 quorls).
# Needs QUORLS_TEST_DATABASE_URL (or QUORLS_DATABASE_URL) for the scratch databases.
quorls_benchmark(placement_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/placement_bench.cpp
  DEPS quorls_server quorls_server_process)
