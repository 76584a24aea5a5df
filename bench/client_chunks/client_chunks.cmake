# The client's chunk pipeline and world view, each beside a baseline in the same run: one chunk's
# render-data build (all six LODs, 229,320 bytes of vertices) beside a memcpy of the same bytes;
# the 10 x 10 window from empty to READY with 8 + 8 workers beside 1 + 1; the 128³ cloud noise
# volume on 8 workers beside the same volume on one thread, bytes compared.
quorls_benchmark(client_chunks_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/render_data_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/cloud_volume_bench.cpp DEPS quorls_world_view)
