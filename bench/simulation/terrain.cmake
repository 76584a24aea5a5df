# Chunk generation per second on one core and with eight threads, beside the per-tile terrain
# function the batch replaces.
quorls_benchmark(terrain_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/terrain_bench.cpp DEPS quorls_game)
