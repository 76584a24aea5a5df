# The cluster as a whole, with real server processes on loopback over scratch databases on the
# cluster of QUORLS_TEST_DATABASE_URL (or QUORLS_DATABASE_URL), on the cluster tests' seeded
# world. cluster_scaling_bench: working quorls at budget for one, two and three nodes with the
# same total of simulation workers (target: each cluster at least 0.8 x one node).
# cluster_failover_bench: from kill -9 of a node to its units ticking on the others, in three
# parts over five runs (target: at most 2.0 s from the lease's expiry to ticking).
quorls_benchmark(cluster_scaling_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/cluster_scaling_bench.cpp
  DEPS quorls_server quorls_server_process quorls_world_seed)
quorls_benchmark(cluster_failover_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/cluster_failover_bench.cpp
  DEPS quorls_server quorls_server_process quorls_world_seed)
# one_node_world_bench: one node on the tests' default seeded world (16 x 16 chunks, 3,000
# quorls): its average tick and ticks per second once its units are ready.
quorls_benchmark(one_node_world_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/one_node_world_bench.cpp
  DEPS quorls_server quorls_server_process quorls_world_seed)
