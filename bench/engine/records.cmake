# Record codec: encode and decode of every replicated record kind at 1 to 128 KiB messages,
# each beside a memcpy of the same bytes.
quorls_benchmark(records_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/records_bench.cpp DEPS quorls_networking quorls_records)
target_include_directories(records_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
