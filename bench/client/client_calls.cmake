# The client's remote calls: 1,000,000 generated sender calls through the client's send path into a
# capturing transport, beside a memcpy of the same message bytes into the same capture in the same
# run. The transport's send is wrapped at link time (its C++ name), so the client's own
# client_send_packet hands its messages to the capture instead of sealing them for a connection.
quorls_benchmark(client_calls_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_calls_bench.cpp DEPS quorls_client)
target_link_options(client_calls_bench PRIVATE
  "LINKER:--wrap=_Z16socket_peer_sendP11Socket_PeerhPKvl15Socket_Delivery")
