# Record codec: encode and decode of 10,000 quorls and 10,000 item stacks with their slots,
# beside a memcpy of the same bytes.
quorls_benchmark(records_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/records_bench.cpp DEPS quorls_networking quorls_records)
