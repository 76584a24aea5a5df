# 1 KB reliable messages over loopback through the encrypting socket layer, beside raw ENet.
quorls_benchmark(socket_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/socket_bench.cpp DEPS quorls_socket)
