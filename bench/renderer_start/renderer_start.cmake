# renderer_init on a game root with every shader as a file, with an empty shader cache (cold) and
# a filled one (warm), beside the floor measured in the same run: reading every cache entry and
# creating the 13 pipelines from the code in memory. Each start runs in a fresh process, as a
# client start does.
quorls_benchmark(renderer_start_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/renderer_start_bench.cpp DEPS quorls_graphics)
target_compile_options(renderer_start_bench PRIVATE -Wno-missing-field-initializers)
