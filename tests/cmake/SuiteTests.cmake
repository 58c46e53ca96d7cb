# Writes the CTest file that runs a GoogleTest program one suite a process,
# and a parameterized suite (whose rows are long, and many) one test a
# process. Run after each build of the program:
#   cmake -D TEST_EXECUTABLE=... -D CTEST_FILE=... -D LABEL=... -P SuiteTests.cmake
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE result TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${result}):\n${listing}")
endif()

set(tests "")
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+)\\.( |$)")
    # "Suite." (a typed suite adds "  # TypeParam = ...").
    set(suite "${CMAKE_MATCH_1}")
    if(NOT suite MATCHES "/")
      list(APPEND tests "${suite}|${suite}.*")
    endif()
  elseif(suite MATCHES "/" AND line MATCHES "^  ([^ ]+)")
    list(APPEND tests "${suite}.${CMAKE_MATCH_1}|${suite}.${CMAKE_MATCH_1}")
  endif()
endforeach()

set(script "")
foreach(test IN LISTS tests)
  string(REPLACE "|" ";" parts "${test}")
  list(GET parts 0 name)
  list(GET parts 1 filter)
  string(APPEND script "add_test([=[${name}]=] [=[${TEST_EXECUTABLE}]=] [=[--gtest_filter=${filter}]=])\n")
  string(APPEND script "set_tests_properties([=[${name}]=] PROPERTIES LABELS ${LABEL})\n")
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")
