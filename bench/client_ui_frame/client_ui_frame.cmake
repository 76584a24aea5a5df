# One UI pass of the client in PLAYING (the HUD with its bar, an open chat of 100 messages, the
# workshop window with orders and recipes, twelve resource rows), declared, laid out and drawn
# into the command list, beside an empty toolkit frame in the same run.
quorls_benchmark(client_ui_frame_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_ui_frame_bench.cpp DEPS quorls_hud)
