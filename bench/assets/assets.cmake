# The texture manager's directory load of 256 generated 256 × 256 PNGs on its 8-thread decode
# group beside decoding the same files on one thread, and the per-sprite lookup (sheet, cell,
# texture under the registries' lock) beside one raw probe of the same hash table, in the same run.
quorls_benchmark(assets_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/assets_bench.cpp DEPS quorls_assets)
target_link_libraries(assets_bench PRIVATE PkgConfig::STB)
target_compile_options(assets_bench PRIVATE -Wno-missing-field-initializers)
