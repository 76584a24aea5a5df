# 1 KiB and 16 KiB reliable messages over loopback through the encrypting socket layer, beside raw ENet.
quorls_benchmark(socket_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/socket_bench.cpp DEPS quorls_socket quorls_testing)
target_include_directories(socket_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
