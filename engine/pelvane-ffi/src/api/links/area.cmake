target_sources(pelvane-ffi PRIVATE
  src/api/links/links.cpp
  src/api/links/probes.cpp)

# Host of the https forms of signed links. The default is a reserved name that never resolves.
set(PELVANE_LINK_HOST "pelvane.invalid" CACHE STRING "Host name of the https forms of signed links")
if(NOT PELVANE_LINK_HOST MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?$")
  message(FATAL_ERROR "PELVANE_LINK_HOST must be a plain host name, got '${PELVANE_LINK_HOST}'")
endif()
set_source_files_properties(src/api/links/links.cpp
  PROPERTIES COMPILE_DEFINITIONS "PELVANE_LINK_HOST=\"${PELVANE_LINK_HOST}\"")

pelvane_add_devtool_command(SOURCES devtool/link_commands.cpp DEPS pelvane-ffi)
pelvane_add_shell_test(pelvane-ffi-link-devtool SCRIPT tests/link_devtool_test.sh)

pelvane_add_test(pelvane-ffi-links-tests
  SOURCES
    tests/links_test.cpp
    tests/probes_test.cpp
  DEPS pelvane-ffi)
