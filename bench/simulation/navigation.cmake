# Path finding: the heap A* beside the full-scan reference on an open chunk and on random obstacle
# maps (paths checked identical first), hierarchical find_path beside a flat whole-grid A*, and
# navigation-summary rebuilds of dense chunks beside empty ones.
quorls_benchmark(navigation_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/navigation_bench.cpp ${PROJECT_SOURCE_DIR}/tests/game/navigation_world.cpp
  DEPS quorls_game)
target_include_directories(navigation_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/game)
