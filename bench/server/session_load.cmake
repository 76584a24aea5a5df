# 200 clients logging in to the real server at once: login p50/p99 and the storm's tick p99
# beside the idle tick p99 of the same run; the password pool's verification rate beside a
# one-thread verify loop. Needs QUORLS_TEST_DATABASE_URL (or QUORLS_DATABASE_URL) for the server.
quorls_benchmark(session_load_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_load_bench.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/server_process/server_process.cpp
  ${PROJECT_SOURCE_DIR}/tests/targets/server/prometheus_text_parser.cpp
  DEPS quorls_server quorls_test_client quorls_testing)
target_include_directories(session_load_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(session_load_bench PRIVATE QUORLS_SERVER_BINARY="$<TARGET_FILE:server>")
add_dependencies(session_load_bench server)
