# The client's game frame on the display (the repository's data, the world in view at the default
# zoom, 600 creatures on screen) beside an empty frame presented the same way, at 1280 × 720 and
# 1920 × 1080: rates, p50 and p99 frame times and the process's CPU use. Skipped without DISPLAY.
quorls_benchmark(client_game_frame_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/game_frame_bench.cpp
  DEPS quorls_game_frame)
target_compile_definitions(client_game_frame_bench PRIVATE QUORLS_BENCH_DATA_DIR="${PROJECT_SOURCE_DIR}/data")
target_compile_options(client_game_frame_bench PRIVATE -Wno-missing-field-initializers)
