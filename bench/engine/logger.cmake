# The producer's cost per log line that reached the session file while the writer thread drains
# to it, beside a plain fwrite of the same line (dropped lines are not counted as written).
quorls_benchmark(logger_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/logger_bench.cpp DEPS quorls_engine)
