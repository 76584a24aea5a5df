# The hauling phase beside its straightforward reference (shared with the stockpile tests).
quorls_benchmark(stockpile_hauling_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/stockpile_hauling_bench.cpp
  DEPS quorls_simulation)
target_include_directories(stockpile_hauling_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
