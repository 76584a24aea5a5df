# One UI frame of the Finance window (12 prices, 365 history rows, 8 loans) and the Money Supply
# window with a 365-day debt chart, beside an empty toolkit frame in the same run.
quorls_benchmark(client_finance_ui_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_finance_ui_bench.cpp
  DEPS quorls_economy_panels)
