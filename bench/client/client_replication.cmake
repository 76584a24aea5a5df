# 10,000 creature UPDATE records and 5,000 item stack moves (there and back) applied to client
# stores of 20,000 creatures and 50,000 stacks, with and without the id indexes, beside a memcpy
# of the same messages and their generated decode into scratch records in the same run.
quorls_benchmark(client_replication_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_replication_bench.cpp
  DEPS quorls_client quorls_testing)
target_include_directories(client_replication_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
