# pelvane_add_component(name SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# One static library per engine component: include/ is its public face, src/ is private.
function(pelvane_add_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  set_target_properties(${name} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    UNITY_BUILD ${PELVANE_UNITY_BUILD})
  _pelvane_unity_warnings(${name})
endfunction()

# In a unity batch every source counts as an included file, so GCC reports types of one
# source's anonymous namespace inside templates as if a header held them.
function(_pelvane_unity_warnings target)
  if(PELVANE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Test programs drive the optimised libraries; their own code, heavy with coroutines and
# templates, compiles three to four times faster without optimisation.
function(pelvane_test_code target)
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-Og>)
endfunction()

# Tests under engine/ carry the label "engine" (the sanitizer run selects them).
macro(_pelvane_default_labels var)
  if(CMAKE_CURRENT_SOURCE_DIR MATCHES "/engine/")
    list(APPEND ${var} engine)
  endif()
endmacro()

# pelvane_add_test(name SOURCES ... DEPS ... [LABELS ...])
# One GoogleTest program; each test case becomes its own ctest entry so ctest -j spreads them.
function(pelvane_add_test name)
  if(NOT PELVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} pelvane-testing GTest::gtest GTest::gmock pelvane-test-main)
  pelvane_test_code(${name})
  if(CMAKE_CURRENT_SOURCE_DIR MATCHES "/(engine|updater)/")
    set_target_properties(${name} PROPERTIES UNITY_BUILD ${PELVANE_UNITY_BUILD})
    _pelvane_unity_warnings(${name})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  _pelvane_default_labels(ARG_LABELS)
  # Empty values would drop out of the list and shift the next property name into a value.
  set(properties TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  if(ARG_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${properties})
endfunction()

# pelvane_add_devtool_command(SOURCES ... DEPS ...)
# Adds a component's subcommands to pelvane-devtool; each source registers itself.
function(pelvane_add_devtool_command)
  pelvane_add_tool_command(pelvane-devtool ${ARGN})
endfunction()

# pelvane_add_tool_command(tool SOURCES ... DEPS ...): the same for any test-only tool that
# shares the devtool's registry (pelvane-uitool).
function(pelvane_add_tool_command tool)
  if(NOT TARGET ${tool})
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  target_sources(${tool} PRIVATE ${ARG_SOURCES})
  target_link_libraries(${tool} PRIVATE ${ARG_DEPS})
endfunction()

# pelvane_add_shell_test(name SCRIPT path [ENVIRONMENT ...])
# A shell test that drives pelvane-devtool; the script gets the devtool path as $1.
function(pelvane_add_shell_test name)
  if(NOT PELVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SCRIPT;TIMEOUT" "ENVIRONMENT;LABELS" ${ARGN})
  add_test(NAME ${name}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SCRIPT} $<TARGET_FILE:pelvane-devtool>)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  _pelvane_default_labels(ARG_LABELS)
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}" ENVIRONMENT "${ARG_ENVIRONMENT}")
endfunction()
