# The exchange window's ladder levels for one item with a full book (4,096 resting orders per
# side), beside a stable sort of the same orders by price in the same run.
quorls_benchmark(client_exchange_ui_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_exchange_ui_bench.cpp
  DEPS quorls_exchange_view)
