quorls_benchmark(exchange_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/exchange_bench.cpp DEPS quorls_simulation)
