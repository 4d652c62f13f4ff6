target_sources(pelvane-ffi PRIVATE
  src/api/bridge/bodies.cpp
  src/api/bridge/dispatcher.cpp
  src/api/bridge/exports.cpp
  src/api/bridge/messages.cpp
  src/api/bridge/ui_functions.cpp)

pelvane_add_test(pelvane-bridge-codec-tests
  SOURCES tests/bridge_codec_test.cpp
  DEPS pelvane-ffi)

# A library refused for its content hash is closed again, and the allocations its static
# initialisers made go with it; the leak check would count them. The other checks stay on.
set(bridge_runtime_environment)
if(PELVANE_SANITIZE)
  set(bridge_runtime_environment ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")
endif()
pelvane_add_test(pelvane-bridge-runtime-tests
  SOURCES tests/bridge_runtime_test.cpp
  DEPS pelvane-ffi pelvane-bridge-runtime
  ${bridge_runtime_environment})
if(TARGET pelvane-bridge-runtime-tests)
  target_compile_definitions(pelvane-bridge-runtime-tests PRIVATE PELVANE_FFI_LIBRARY="$<TARGET_FILE:pelvane_ffi>")
  add_dependencies(pelvane-bridge-runtime-tests pelvane_ffi)
endif()

# Its own program: it shuts the UI runtime down for the whole process. Its exit race runs a
# host of its own, linked to the built library, once per run; not in the sanitizer build, where
# AddressSanitizer (GCC 12) trips over the stack redzones of the frames a thread's cancellation
# unwinds before any handler runs.
pelvane_add_test(pelvane-bridge-shutdown-tests
  SOURCES tests/bridge_shutdown_test.cpp
  DEPS pelvane-ffi)
if(TARGET pelvane-bridge-shutdown-tests AND NOT PELVANE_SANITIZE)
  add_executable(pelvane-bridge-exit-race tests/bridge_exit_race.cpp)
  target_include_directories(pelvane-bridge-exit-race PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(pelvane-bridge-exit-race PRIVATE pelvane_ffi Threads::Threads)
  target_compile_options(pelvane-bridge-exit-race PRIVATE -Wall -Wextra)
  target_compile_definitions(pelvane-bridge-shutdown-tests PRIVATE
    PELVANE_BRIDGE_EXIT_RACE="$<TARGET_FILE:pelvane-bridge-exit-race>")
  add_dependencies(pelvane-bridge-shutdown-tests pelvane-bridge-exit-race)
endif()

# The C header alone, for the bridge runtime.
add_library(pelvane-ffi-header INTERFACE)
target_include_directories(pelvane-ffi-header INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)

# libpelvane_ffi.so: every engine component, exporting only the entry points of pelvane_ffi.h.
add_library(pelvane_ffi SHARED src/api/bridge/library.cpp)
target_link_libraries(pelvane_ffi PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,pelvane-ffi>")
target_link_options(pelvane_ffi PRIVATE "LINKER:--version-script=${CMAKE_CURRENT_SOURCE_DIR}/pelvane_ffi.map")
set_target_properties(pelvane_ffi PROPERTIES
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/pelvane_ffi.map)

# The built library through the test host, as the UI calls it.
pelvane_add_test(pelvane-bridge-host-tests
  SOURCES tests/bridge_host_test.cpp
  DEPS pelvane-base)
if(TARGET pelvane-bridge-host-tests)
  target_compile_definitions(pelvane-bridge-host-tests PRIVATE
    PELVANE_BRIDGE_HOST="$<TARGET_FILE:pelvane-bridge-host>"
    PELVANE_FFI_LIBRARY="$<TARGET_FILE:pelvane_ffi>")
  add_dependencies(pelvane-bridge-host-tests pelvane-bridge-host pelvane_ffi)
endif()

# Exported symbols and loading into a plain C program.
if(PELVANE_BUILD_TESTS)
  add_executable(pelvane-ffi-dlopen-check tests/dlopen_check.c)
  target_include_directories(pelvane-ffi-dlopen-check PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(pelvane-ffi-dlopen-check PRIVATE ${CMAKE_DL_LIBS})
  target_compile_options(pelvane-ffi-dlopen-check PRIVATE -Wall -Wextra)
  add_dependencies(pelvane-ffi-dlopen-check pelvane_ffi)
  add_test(NAME pelvane-bridge-exports
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/bridge_exports_test.sh
      $<TARGET_FILE:pelvane_ffi> $<TARGET_FILE:pelvane-ffi-dlopen-check>)
  set_tests_properties(pelvane-bridge-exports PROPERTIES TIMEOUT 60 LABELS engine)
endif()
