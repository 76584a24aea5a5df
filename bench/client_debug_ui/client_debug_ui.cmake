# One Dear ImGui frame with the World Inspector's "State" tab over 5,000 creatures and 100 chunks,
# beside the same frame with the debug UI off, in the same run.
quorls_benchmark(client_debug_ui_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_debug_ui_bench.cpp
  DEPS quorls_developer_tools)
