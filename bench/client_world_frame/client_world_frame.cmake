# The world render pass of one client frame (command building, no GPU wait) with 100 dense chunks
# and 1,000 or 10,000 creatures at LOD 0 and LOD 2, beside a loop touching each creature and block
# once in the same run, and against the 16.6 ms frame.
quorls_benchmark(client_world_frame_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/world_frame_bench.cpp
  DEPS quorls_game_frame)
# The tests' stand-in render targets: the cascades count as ready without a GPU.
target_include_directories(client_world_frame_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
