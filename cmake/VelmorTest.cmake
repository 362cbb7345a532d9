# velmor_add_test(NAME name SOURCES ... LIBS ... [TIMEOUT s] [WAITS] [COST n])
# Builds <name>_tests and registers each GoogleTest case as "<name>.<Suite>.<Case>",
# so that `ctest -R <name>` picks one module's tests.
#
# WAITS: the cases spend most of their time waiting (on a window, a child process, a
# server), so scripts/test runs more of them at once than there are cores. Each case holds
# "cpu" slots of the resource file scripts/test hands ctest (two slots a core): one with
# WAITS, else two. A plain `ctest -j N` has no resource file and ignores the slots.
# COST: how long the cases run, for ctest's order on a first run (longest first).
function(velmor_add_test)
  cmake_parse_arguments(T "WAITS" "NAME;TIMEOUT;COST" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME}_tests ${T_SOURCES})
  # A folder's test files share most of their headers: compiled in batches (names at file
  # scope must differ between the files of one folder).
  velmor_unity_build(${T_NAME}_tests)
  target_link_libraries(${T_NAME}_tests PRIVATE ${T_LIBS} velmor_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(slots 2)
  if(T_WAITS)
    set(slots 1)
  endif()
  set(cost)
  if(T_COST)
    set(cost COST ${T_COST})
  endif()
  include(GoogleTest)
  gtest_discover_tests(${T_NAME}_tests
    TEST_PREFIX "${T_NAME}."
    DISCOVERY_MODE PRE_TEST
    # Listing the cases of a GUI test program loads WebKit under ASan: about 3 s on a
    # quiet machine, past the default 5 s on a loaded one.
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} RESOURCE_GROUPS "cpu:${slots}" ${cost})
endfunction()
