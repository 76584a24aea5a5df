quorls_benchmark(timetable_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/timetable_bench.cpp DEPS quorls_simulation)
