# Node calls: per call, the generated packing form and the node dispatch into a recording
# receiver, beside a memcpy of the same message's bytes (target: at most 4x); and a tick-complete
# sized ping-pong between two hosts on 127.0.0.1 with the cluster secret beside the same on the
# encrypted layer without it (target: at least 0.9).
quorls_benchmark(node_calls_bench
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/node_calls_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/node_calls_ping_bench.cpp
                 DEPS quorls_server quorls_socket quorls_testing)
