# A small message's round trip between two hosts over 127.0.0.1 with the cluster secret, beside
# the same on the encrypted layer without it, taking turns in one run (target: at least 0.9).
quorls_benchmark(node_secret_ping_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/node_secret_ping_bench.cpp
                 DEPS quorls_socket quorls_testing)
target_include_directories(node_secret_ping_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
