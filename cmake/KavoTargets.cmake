# Helpers shared by the test and benchmark folders.

# kavo_add_test(NAME <name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# One GoogleTest executable, linked with the tests' shared helpers (tests/support,
# `kavo_test_support`); CTest learns its cases when it runs them. Every case is also
# labelled with its test folder's name (tests/<folder>/), so `ctest -L '^server$'` runs a
# folder's tests.
function(kavo_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  list(PREPEND T_LABELS ${folder})
  list(REMOVE_DUPLICATES T_LABELS)
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} kavo_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${T_LABELS}"
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# kavo_add_bench(NAME <name> SOURCES <files...> LIBS <targets...>)
function(kavo_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()
