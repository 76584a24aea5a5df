# The frame encoder on its recording back end (no GPU): one frame of 50,000 y-sorted textured
# quads over 16 textures, 100 chunks of 1,024 quads, 2,000 lines and 200 panels, beside a memcpy
# of the same vertex bytes; its sort beside an LSD radix sort of the same keys; in the same run.
quorls_benchmark(encoder_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/encoder_bench.cpp DEPS quorls_draw)
target_compile_options(encoder_bench PRIVATE -Wno-missing-field-initializers)
