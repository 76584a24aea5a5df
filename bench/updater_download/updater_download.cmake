# A 200 MiB archive downloaded from the test server on 127.0.0.1 and hashed, beside curl of the
# same file to /dev/null and sha256sum of the written file, run back to back in the same run.
quorls_benchmark(updater_download_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/updater_download_bench.cpp
  DEPS quorls_http quorls_testing)
