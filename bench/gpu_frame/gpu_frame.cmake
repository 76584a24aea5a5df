# Whole client frames on the GPU at 1920 × 1080 through the renderer's own set-up, the drawing
# primitives, the frame steps and the frame encoder, timed by the frame's two GPU timestamps: a
# scene of chunks, sprites, panels and text, the scene with the fog of war, and with fog and
# radiance cascades at three settings, each beside a clear-only frame drawn in the same run.
# Skipped without DISPLAY.
quorls_benchmark(gpu_frame_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/gpu_frame_bench.cpp DEPS quorls_draw)
target_compile_options(gpu_frame_bench PRIVATE -Wno-missing-field-initializers)
