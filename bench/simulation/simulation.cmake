quorls_benchmark(simulation_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/simulation_bench.cpp DEPS quorls_simulation)
