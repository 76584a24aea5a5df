# The client's remote calls: 1,000,000 generated sender calls into a capturing transport, beside a
# memcpy of the same message bytes into the same capture in the same run.
quorls_benchmark(client_calls_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_calls_bench.cpp
  DEPS quorls_networking quorls_records)
