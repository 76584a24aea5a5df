# Node calls: per call, the generated packing form and the node dispatch into a recording
# receiver, beside a memcpy of the same message's bytes.
quorls_benchmark(node_calls_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/node_calls_bench.cpp DEPS quorls_server)
