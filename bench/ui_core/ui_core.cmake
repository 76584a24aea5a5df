# One frame of the client's UI toolkit (a window with a scrolling container of 5,000 labels,
# declared, laid out and drawn into the command list, measured with the client's font) beside
# Dear ImGui 1.86 drawing the same lines in a child window, in the same run. Skipped without
# DISPLAY.
quorls_benchmark(ui_core_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui_core_bench.cpp DEPS quorls_ui)
target_compile_options(ui_core_bench PRIVATE -Wno-missing-field-initializers)
