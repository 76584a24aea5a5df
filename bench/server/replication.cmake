# 10,000 walking quorls replicated to 10, 50 and 100 observers over real loopback connections of
# the socket layer (sealing included, observers drained on another thread): replication CPU per
# tick beside 25 % of the tick budget, the longest flush, messages per flush and bytes per
# observer per second, beside the raw encode floor of the same records in the same run.
quorls_benchmark(replication_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/replication_bench.cpp
  DEPS quorls_server quorls_testing)
target_include_directories(replication_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
