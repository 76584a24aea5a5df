# One UI frame with a focused single-line text input of 4,096 characters (caret at the end),
# declared, laid out and drawn into the command list, beside a label of the same text in the
# same run; and the same with one character typed into the input per frame. Measured with the
# client's font. Skipped without DISPLAY.
quorls_benchmark(ui_text_input_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui_text_input_bench.cpp DEPS quorls_ui)
