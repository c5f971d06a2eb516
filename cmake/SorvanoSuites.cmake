# Run after a test program is built (cmake -D SETTINGS=<file> -P SorvanoSuites.cmake): lists the
# program's tests and writes the CTest file that runs each suite in one process of its own.
# A process per test costs more than most tests do (a Qt test program starts an X server and a
# QApplication before its first test), so CTest runs `--gtest_filter=<Suite>.*`; the suites named in
# EACH_TEST still run one process per test. SETTINGS sets PROGRAM, OUTPUT, WORKING_DIRECTORY, TIMEOUT
# (of one test), PROCESSORS, BUSY, ENVIRONMENT, ENVIRONMENT_MODIFICATION, LABELS and EACH_TEST.
#
# The runner (scripts/test.sh) runs two tests per processor: most tests spend their time waiting on
# the X, sound and bus servers and the programs they start. So CTest counts in halves of a processor:
# a test that mostly waits takes one, and a test that keeps n processors busy (PROCESSORS, or BUSY for
# its suite) takes 2n, so that the tests running at once never hold more work than the processors do.
cmake_policy(VERSION 3.25)
include(${SETTINGS})

execute_process(COMMAND ${PROGRAM} --gtest_list_tests
  WORKING_DIRECTORY ${WORKING_DIRECTORY}
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${listing}\n${errors}")
endif()

# A suite line ends in a dot and starts the line; its tests follow, indented. Parameters are shown
# after a '#'.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
set(suite)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "#.*" "" line "${line}")
  string(STRIP "${line}" name)
  if(name STREQUAL "")
    continue()
  elseif(line MATCHES "^[^ ].*\\.$")
    string(REGEX REPLACE "\\.$" "" suite "${name}")
    list(APPEND suites ${suite})
    set(tests_of_${suite})
  elseif(suite AND line MATCHES "^ ")
    list(APPEND tests_of_${suite} ${name})
  endif()
endforeach()

# The halves of a processor a test of `suite` takes.
function(halves_of suite out)
  set(busy "${PROCESSORS}")
  foreach(entry IN LISTS BUSY)
    if(entry MATCHES "^(.+)=([0-9]+)$" AND CMAKE_MATCH_1 STREQUAL suite)
      set(busy ${CMAKE_MATCH_2})
    endif()
  endforeach()
  if(busy)
    math(EXPR halves "2 * ${busy}")
  else()
    set(halves 1)
  endif()
  set(${out} ${halves} PARENT_SCOPE)
endfunction()

set(properties "WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]")
string(APPEND properties " ENVIRONMENT [==[${ENVIRONMENT}]==]")
if(ENVIRONMENT_MODIFICATION)
  string(APPEND properties " ENVIRONMENT_MODIFICATION [==[${ENVIRONMENT_MODIFICATION}]==]")
endif()
if(LABELS)
  string(APPEND properties " LABELS [==[${LABELS}]==]")
endif()

set(script "")
macro(add_one name filter timeout halves)
  string(APPEND script "add_test([==[${name}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES TIMEOUT ${timeout} PROCESSORS ${halves} ${properties})\n")
endmacro()
foreach(suite IN LISTS suites)
  list(LENGTH tests_of_${suite} count)
  halves_of(${suite} halves)
  if(suite IN_LIST EACH_TEST)
    foreach(test IN LISTS tests_of_${suite})
      add_one(${suite}.${test} ${suite}.${test} ${TIMEOUT} ${halves})
    endforeach()
  elseif(count GREATER 0)
    # Each test has the whole of its time: a busy machine slows every test of the suite alike.
    math(EXPR timeout "${TIMEOUT} * ${count}")
    add_one(${suite} ${suite}.* ${timeout} ${halves})
  endif()
endforeach()
file(WRITE ${OUTPUT} "${script}")
