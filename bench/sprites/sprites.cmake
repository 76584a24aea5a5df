# One frame of 10,000 animated sprites (update_animated_sprite and render_animated_sprite, each
# through its set) beside render_sprite of 10,000 still sprites, in the same run; no GPU.
quorls_benchmark(sprites_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sprites_bench.cpp DEPS quorls_sprites)
