# The client's chunk pipeline: one chunk's render-data build (all six LODs, 229,320 bytes of
# vertices) beside a memcpy of the same bytes in the same run, and the 10 x 10 window from empty
# to READY with 8 + 8 workers beside 1 + 1.
quorls_benchmark(client_chunks_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/render_data_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_bench.cpp DEPS quorls_world_view)
