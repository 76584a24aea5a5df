# quorls_library(NAME DIR dir DEPS ...): one static library per source folder. Sources are the
# folder's own .cpp files (not its sub-folders, which are libraries of their own). A folder with
# no .cpp yet becomes an interface library so dependants can already link it.
function(quorls_library name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# quorls_test_suite(NAME DIR dir DEPS ...): every .cpp of tests/<dir> in one GoogleTest
# executable; each test case is registered with CTest on its own so ctest -j spreads them.
function(quorls_test_suite name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE quorls_testing ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QUORLS_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
