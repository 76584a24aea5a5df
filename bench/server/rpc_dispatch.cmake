# Client remote calls: a mixed stream of every call through the generated decode and dispatch into
# recording procedures, beside the generated reads of the same arguments alone.
quorls_benchmark(rpc_dispatch_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/rpc_dispatch_bench.cpp DEPS quorls_networking quorls_records)
