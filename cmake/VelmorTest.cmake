# velmor_add_test(NAME name SOURCES ... LIBS ...)
# Builds <name>_tests and registers each GoogleTest case as "<name>.<Suite>.<Case>",
# so that `ctest -R <name>` picks one module's tests.
function(velmor_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME}_tests ${T_SOURCES})
  # A folder's test files share most of their headers (GoogleTest, Asio, the module's own):
  # compiled in batches they are parsed and instantiated once a batch, not once a file.
  # Names at file scope (anonymous namespaces included) must therefore differ between the
  # files of one folder.
  set_target_properties(${T_NAME}_tests PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_link_libraries(${T_NAME}_tests PRIVATE ${T_LIBS} velmor_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  include(GoogleTest)
  gtest_discover_tests(${T_NAME}_tests
    TEST_PREFIX "${T_NAME}."
    DISCOVERY_MODE PRE_TEST
    # Listing the cases of a GUI test program loads WebKit under ASan: about 3 s on a
    # quiet machine, past the default 5 s on a loaded one.
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()
