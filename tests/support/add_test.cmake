# ringwatch_add_test(NAME SOURCES file... [LINK library...] [DEPENDS target...] [E2E]
#                    [TIMEOUT seconds])
# ringwatch_add_test(NAME COMMAND program argument... [TIMEOUT seconds])
# The one way to add a test. With SOURCES: a GoogleTest executable whose cases CTest runs
# one by one; E2E runs the real programs, so it builds the programs and modules first.
# With COMMAND: one test that runs a script. TIMEOUT is per case (default 120 s, 180 s
# for E2E, 60 s for a COMMAND).
#
# Every test runs with RINGWATCH_WAIT_SCALE set, so that the programs' designed waits
# (clock/waits.h) are a twentieth of their length: no test waits out a pause in full, and
# a test that checks a length computes it with DesignedWaitMs, at the same scale. The
# lengths as shipped are checked by one table of their own.
set(RINGWATCH_TEST_WAIT_SCALE 0.05)
function(ringwatch_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "E2E" "TIMEOUT" "SOURCES;LINK;DEPENDS;COMMAND")
  if(arg_COMMAND)
    set(timeout 60)
    if(arg_TIMEOUT)
      set(timeout ${arg_TIMEOUT})
    endif()
    add_test(NAME ${name} COMMAND ${arg_COMMAND})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout}
      ENVIRONMENT RINGWATCH_WAIT_SCALE=${RINGWATCH_TEST_WAIT_SCALE})
    return()
  endif()
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LINK} GTest::gtest GTest::gtest_main)
  set(timeout 120)
  if(arg_E2E)
    set(timeout 180)
    target_link_libraries(${name} PRIVATE ringwatch-test-support)
    add_dependencies(${name} ringwatch capi-sim ringwatch-ring ringwatch-follow incomplete-driver)
  endif()
  if(arg_TIMEOUT)
    set(timeout ${arg_TIMEOUT})
  endif()
  if(arg_DEPENDS)
    add_dependencies(${name} ${arg_DEPENDS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT ${timeout}
    ENVIRONMENT RINGWATCH_WAIT_SCALE=${RINGWATCH_TEST_WAIT_SCALE})
endfunction()
