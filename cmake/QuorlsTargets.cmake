# quorls_sources(OUT DIR dir [EXCLUDE dir-or-file ...]): every .cpp under dir, sub-folders
# included, except those under an excluded folder (a layer above that has a library of its own)
# and excluded files.
function(quorls_sources out)
  cmake_parse_arguments(ARG "" "DIR" "EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  foreach(excluded ${ARG_EXCLUDE})
    if(excluded MATCHES "\\.cpp$")
      list(REMOVE_ITEM sources ${excluded})
    else()
      list(FILTER sources EXCLUDE REGEX "^${excluded}/")
    endif()
  endforeach()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# quorls_library(NAME DIR dir [EXCLUDE dir ...] DEPS ...): one static library per layer, from
# every .cpp of its folder tree. A layer with no .cpp yet becomes an interface library so
# dependants can already link it.
option(QUORLS_UNITY_LIBRARIES "Compile the UNITY libraries' files in batches (unity build)" ON)

function(quorls_library name)
  cmake_parse_arguments(ARG "UNITY" "DIR;PCH" "EXCLUDE;DEPS" ${ARGN})
  quorls_sources(sources DIR ${ARG_DIR} EXCLUDE ${ARG_EXCLUDE})
  if(sources)
    add_library(${name} STATIC ${sources})
    # Many small files sharing most of their headers compile in a fraction of the time a few at
    # a time; a file's helpers sit in its anonymous namespace, so helper names must not repeat
    # within a library built this way.
    if(ARG_UNITY AND QUORLS_UNITY_LIBRARIES)
      set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
    endif()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    if(ARG_PCH)
      quorls_precompile(${name} ${ARG_PCH})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

option(QUORLS_UNITY_TESTS "Compile each test executable's files in batches (unity build)" ON)

# quorls_test_suite(NAME DIR dir [EXCLUDE dir ...] DEPS ... [ISOLATED]): every .cpp of tests/<dir>
# and its sub-folders (less the excluded ones) in one GoogleTest executable per layer; each test
# case is registered with CTest on its own so ctest -j spreads them, or, with QUORLS_TEST_SHARDS,
# each shard of cases. ISOLATED suites keep one process per case whatever the setting.
set(QUORLS_TEST_SHARDS 0 CACHE STRING
  "Register each test executable as this many CTest tests, each running a shard of its cases (0: one CTest test per case)")

# Off: no test executables (the support libraries the benchmarks use are still declared). The
# CI's plain build checks that everything builds unsanitised, runs nothing and leaves the cases to
# the sanitizer build.
option(QUORLS_BUILD_TESTS "Build the test executables" ON)

function(quorls_test_suite name)
  if(NOT QUORLS_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "ISOLATED" "DIR;PCH" "EXCLUDE;DEPS" ${ARGN})
  if(NOT ARG_PCH)
    set(ARG_PCH test)
  endif()
  quorls_sources(sources DIR ${ARG_DIR} EXCLUDE ${ARG_EXCLUDE})
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE quorls_testing ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Test files hold fixtures and assertions; the code they exercise is built optimised in the
  # libraries. Unoptimised they compile in about half the time, and without debug information in
  # an eighth less again: a failing assertion names its file and line itself, and a sanitizer
  # report keeps the lines of the library code it points into.
  target_compile_options(${name} PRIVATE -O0 -g0)
  # In the sanitizer build the test files themselves carry AddressSanitizer only: the undefined-
  # behaviour checks on every pointer use and every arithmetic step of thousands of assertions made
  # their compile half as slow again, while the code under test, in the libraries, keeps both.
  # Nor do they poison each block's locals as the block ends: the assertions' many temporaries made
  # that a quarter of their compile. Every access they make is still checked, and the libraries'
  # locals are still poisoned out of scope.
  if(QUORLS_SANITIZE)
    target_compile_options(${name} PRIVATE -fno-sanitize=undefined -fno-sanitize-address-use-after-scope)
  endif()
  quorls_precompile(${name} ${ARG_PCH} UNOPTIMISED)
  # Test files share most of their headers and GoogleTest's templates: compiled a few at a time
  # in one unit they cost a fraction. Each file keeps its helpers in its own namespace.
  if(QUORLS_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
    # A unit includes the test files, so GCC takes each as a header and warns about every test
    # whose fixture sits in the file's anonymous namespace; within one file that is harmless.
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  if(QUORLS_TEST_SHARDS GREATER 0 AND NOT ARG_ISOLATED)
    # A few processes per executable, each running its share of the cases: a sanitizer build
    # pays its start-up and exit checks per process, which per case cost more than the tests.
    math(EXPR last "${QUORLS_TEST_SHARDS} - 1")
    foreach(shard RANGE ${last})
      add_test(NAME ${name}.shard_${shard} COMMAND ${name})
      # Each shard reports its cases in a file of its own (scripts/test counts the cases).
      set_tests_properties(${name}.shard_${shard} PROPERTIES ENVIRONMENT
        "QUORLS_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR};GTEST_TOTAL_SHARDS=${QUORLS_TEST_SHARDS};GTEST_SHARD_INDEX=${shard};GTEST_OUTPUT=xml:${PROJECT_BINARY_DIR}/test-reports/${name}.shard_${shard}.xml")
    endforeach()
  elseif(ARG_ISOLATED)
    # Isolated cases run whole worlds (a server loop, its workers, a child process) against
    # deadlines: each is counted as two processors so ctest -j does not pile them onto the cores.
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "QUORLS_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}" PROCESSORS 2)
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "QUORLS_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()

# Precompiled headers: the standard headers and the engine and generated headers nearly every
# file of a layer includes are parsed once per target instead of once per file. LEVEL says how
# far up the layers the target sits: engine, game (adds the generated records), engine_test
# (engine and GoogleTest) or test (all of them); game_client and test_client take the client's
# record layouts instead; game_server and game_process are game for targets that link the server
# (whose test faults add a definition) and the server process (which adds the program's path), so
# that a header compiled with a definition is not offered to targets without it. UNOPTIMISED marks a target compiled at -O0 -g0 (the
# test executables): a header compiled at one optimisation level is refused at another.
# The first target of each level and optimisation compiles the header; the others reuse it, as
# their flags match: a precompiled header costs about as much as a dozen source files.
option(QUORLS_PCH "Precompile the common headers of each library and test executable" ON)
function(quorls_precompile target level)
  if(NOT QUORLS_PCH)
    return()
  endif()
  cmake_parse_arguments(ARG "UNOPTIMISED" "" "" ${ARGN})
  set(key QUORLS_PCH_OWNER_${level})
  if(ARG_UNOPTIMISED)
    string(APPEND key _O0)
  endif()
  get_property(owner GLOBAL PROPERTY ${key})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
    return()
  endif()
  set_property(GLOBAL PROPERTY ${key} ${target})
  set(headers <algorithm> <cmath> <cstring> <functional> <string> <string_view> <vector>
    "${PROJECT_SOURCE_DIR}/src/engine/base.h" "${PROJECT_SOURCE_DIR}/src/engine/array.h"
    "${PROJECT_SOURCE_DIR}/src/engine/assert.h" "${PROJECT_SOURCE_DIR}/src/engine/format.h"
    "${PROJECT_SOURCE_DIR}/src/engine/hash_table.h" "${PROJECT_SOURCE_DIR}/src/engine/log/log.h"
    "${PROJECT_SOURCE_DIR}/src/engine/memory.h")
  if(level STREQUAL "game" OR level STREQUAL "game_server" OR level STREQUAL "game_process" OR level STREQUAL "test")
    list(APPEND headers "${QUORLS_RECORDS_INCLUDE}/generated/records.h")
  elseif(level STREQUAL "game_client" OR level STREQUAL "test_client")
    list(APPEND headers "${QUORLS_RECORDS_CLIENT_INCLUDE}/generated/records.h")
  endif()
  if(level STREQUAL "test" OR level STREQUAL "engine_test" OR level STREQUAL "test_client")
    list(APPEND headers <gtest/gtest.h>)
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()
