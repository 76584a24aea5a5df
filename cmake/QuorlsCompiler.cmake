# Compiler settings shared by every target.
# Terrain is generated on both server and client, so floating point must give the same bits on
# every build and machine: no fast-math, no host-specific instructions, no fused multiply-add.
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

add_compile_options(-Wall -Wextra -ffp-contract=off -fno-fast-math)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# lld links the many test and benchmark executables in a fraction of the time ld.bfd takes.
find_program(QUORLS_LLD ld.lld)
if(QUORLS_LLD)
  add_link_options(-fuse-ld=lld)
endif()

if(QUORLS_SANITIZE)
  # Every undefined-behaviour check but the dynamic-type one, which guards virtual calls the code
  # hardly makes. The null and alignment checks stay: a member call or reference through null and
  # a misaligned record read compile to code that works until the optimiser relies on them.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Coverage instrumentation for the fuzz targets' libraries (clang).
if(QUORLS_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# ThreadSanitizer build: scripts/test builds only the lock-free reader tests with it.
if(QUORLS_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
