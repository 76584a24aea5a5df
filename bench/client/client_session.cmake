# 20,000 queued 64-byte server calls drained through the client's per-frame pump (transport,
# dispatch, argument decode, no-op procedure), beside a raw service loop over the same traffic on
# the same connection in the same run.
quorls_benchmark(client_session_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_session_bench.cpp
  DEPS quorls_client quorls_testing)
target_include_directories(client_session_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
