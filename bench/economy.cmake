# A day close with 10^4 and 10^5 trades and 10^3 players, beside a reference close that values
# each player by walking every holding.
quorls_benchmark(economy_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/economy_bench.cpp DEPS quorls_simulation)
