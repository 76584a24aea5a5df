quorls_benchmark(items_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/items_bench.cpp DEPS quorls_simulation)
