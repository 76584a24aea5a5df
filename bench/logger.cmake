# Cost of one log line while the writer thread drains to the session file, beside a plain fwrite.
quorls_benchmark(logger_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/logger_bench.cpp DEPS quorls_engine)
