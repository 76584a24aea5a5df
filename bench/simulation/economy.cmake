# A day close with 10^4 and 10^5 trades and 10^3 players, beside a reference close that values
# each player by walking every holding; and the close through the store on a scratch database
# (QUORLS_TEST_DATABASE_URL or QUORLS_DATABASE_URL) with 10^5 and 10^6 stored trades beside the
# in-memory close of the same data.
quorls_benchmark(economy_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/economy_bench.cpp DEPS quorls_server quorls_testing)
