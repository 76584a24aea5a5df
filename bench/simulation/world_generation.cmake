# Start-up of a stored 16x16-chunk world (10,000 quorls, 50,000 stacks, player walls in every
# chunk) through the chunk-generation workers: 8 workers beside 1, chunks per second and the main
# thread's integration milliseconds per chunk, in a scratch database created on the server named
# by QUORLS_TEST_DATABASE_URL or QUORLS_DATABASE_URL (skipped without one).
quorls_benchmark(world_generation_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/world_generation_bench.cpp
  DEPS quorls_server quorls_testing)
target_include_directories(world_generation_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
