# The client's chunk pipeline and world view. Cloud volume: the 128³ cloud noise volume generated on
# 8 workers beside the same volume on one thread, in the same run, with the bytes compared.
# (quorls_client is named for the client's precompiled header.)
quorls_benchmark(client_chunks_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/cloud_volume_bench.cpp
  DEPS quorls_world_view quorls_client)
