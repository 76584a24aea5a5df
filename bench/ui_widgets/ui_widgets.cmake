# One frame of the client's UI toolkit (a window with a scrolling 1,000-row × 4-column table of
# three text cells and a button cell per row, and 200 buttons, declared, laid out and drawn into
# the command list, measured with the client's font) beside Dear ImGui 1.86 doing the same, in
# the same run; the frame's draw groups after encoding against the 4,096-draw cap. Skipped
# without DISPLAY.
quorls_benchmark(ui_widgets_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui_widgets_bench.cpp DEPS quorls_ui)
target_compile_options(ui_widgets_bench PRIVATE -Wno-missing-field-initializers)
