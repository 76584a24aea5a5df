# One quorl handed over to another node's unit on the main thread, on a scratch store: the
# owner's read, the window, the upserts, the closure and the local removal, beside the
# synchronous upserts of the same rows in the same run (target: at most 2x); and one whole tick
# with ten quorls crossing beside the same tick with none. Needs QUORLS_TEST_DATABASE_URL (or
# QUORLS_DATABASE_URL).
quorls_benchmark(entity_handoff_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/entity_handoff_bench.cpp
  DEPS quorls_server quorls_testing)
