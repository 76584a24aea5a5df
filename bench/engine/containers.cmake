quorls_benchmark(containers_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/containers_bench.cpp DEPS quorls_engine)
