# cmake -DIN=definition.hpp -DOUT=shifted/definition.hpp -P shift_definition.cmake
# Writes the bridge definition with one more function, named to sort before all the others: it
# takes id 1 and every other id moves up by one, as it would if someone added a function there.
file(READ "${IN}" text)
if(NOT text MATCHES "#define PELVANE_BRIDGE_FUNCTION_COUNT ([0-9]+)")
  message(FATAL_ERROR "${IN}: no function count")
endif()
set(count ${CMAKE_MATCH_1})
math(EXPR shifted_count "${count} + 1")

# From the highest id down, so that no id is moved twice.
foreach(step RANGE 1 ${count})
  math(EXPR id "${count} + 1 - ${step}")
  math(EXPR moved "${id} + 1")
  string(FIND "${text}" "FUNCTION(${id}, " at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${IN}: no function ${id}")
  endif()
  string(REPLACE "FUNCTION(${id}, " "FUNCTION(${moved}, " text "${text}")
endforeach()

set(list_start "#define PELVANE_BRIDGE_FUNCTIONS(FUNCTION)")
string(FIND "${text}" "${list_start}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${IN}: no function list")
endif()
string(REPLACE "${list_start}" "${list_start} FUNCTION(1, acknowledge_notice, (text), void)" text "${text}")
string(REPLACE "#define PELVANE_BRIDGE_FUNCTION_COUNT ${count}" "#define PELVANE_BRIDGE_FUNCTION_COUNT ${shifted_count}"
       text "${text}")
file(WRITE "${OUT}" "${text}")
