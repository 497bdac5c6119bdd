# Runs the layer check on a fixture tree and holds its report to the fixture's expected.txt (one
# "FILE: INCLUDE LINE" per line): every expected fault must be reported and nothing else.
#   cmake -DCHECK=check_layers.cmake -DFIXTURE=dir -P expect_faults.cmake
cmake_minimum_required(VERSION 3.25)

execute_process(
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${FIXTURE}/src -DLAYERS_FILE=${FIXTURE}/layers.txt -P ${CHECK}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(result EQUAL 0)
  message(FATAL_ERROR "the layer check passed a tree with upward includes:\n${out}")
endif()

string(REPLACE ";" "\\;" out "${out}")
string(REPLACE "\n" ";" lines "${out}")
set(reported "")
foreach(line IN LISTS lines)
  if(line MATCHES "^ +(.+) \\([a-z_]+ may include only: .*\\)$")
    list(APPEND reported "${CMAKE_MATCH_1}")
  endif()
endforeach()
file(STRINGS ${FIXTURE}/expected.txt expected)

set(missing ${expected})
list(REMOVE_ITEM missing ${reported})
set(extra ${reported})
list(REMOVE_ITEM extra ${expected})
if(missing OR extra)
  list(JOIN missing "\n  " missing)
  list(JOIN extra "\n  " extra)
  message(FATAL_ERROR "not reported:\n  ${missing}\nreported but allowed:\n  ${extra}\nthe check said:\n${out}")
endif()

