# The graphics back end on the window of the display named by DISPLAY (skipped without one):
# 256 textures of 256 × 256 uploaded and flushed in one frame beside a memcpy of the same bytes
# into a mapped upload buffer, and an empty frame's end_frame beside a bare acquire, submit and
# present on the same swap chain, in the same run.
quorls_benchmark(graphics_core_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/graphics_core_bench.cpp DEPS quorls_graphics)
# Vulkan's structures are filled as {sType} with the rest zero, as in the back end.
target_compile_options(graphics_core_bench PRIVATE -Wno-missing-field-initializers)
