target_sources(pelvane-ffi PRIVATE
  src/api/session/envelopes.cpp
  src/api/session/peer_checks.cpp
  src/api/session/authentication.cpp
  src/api/session/runtime.cpp
  src/api/session/inbound.cpp
  src/api/session/blocking.cpp
  src/api/session/control.cpp
  src/api/session/persistence.cpp)

pelvane_add_devtool_command(SOURCES devtool/peer_commands.cpp DEPS pelvane-ffi OpenSSL::SSL)
pelvane_add_shell_test(pelvane-ffi-peer-devtool SCRIPT tests/peer_devtool_test.sh)

pelvane_add_test(pelvane-ffi-tests
  SOURCES
    tests/local_addresses_test.cpp
    tests/session_test.cpp
    tests/runtime_test.cpp
    tests/discovery_test.cpp
    tests/session_shared_test.cpp
  DEPS pelvane-ffi)
