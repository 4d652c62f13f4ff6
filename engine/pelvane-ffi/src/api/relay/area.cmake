target_sources(pelvane-ffi PRIVATE
  src/api/relay/tunnel.cpp
  src/api/relay/runtime.cpp
  src/api/relay/control_queue.cpp
  src/api/relay/server_settings.cpp
  src/api/relay/server_sessions.cpp
  src/api/relay/tunnels.cpp
  src/api/relay/splice.cpp
  src/api/relay/client.cpp
  src/api/relay/join.cpp
  src/api/relay/peers.cpp)

pelvane_add_test(pelvane-ffi-relay-tests
  SOURCES
    tests/relay_admission_test.cpp
    tests/relay_tunnel_test.cpp
    tests/relay_writer_test.cpp
  DEPS pelvane-ffi)

pelvane_add_test(pelvane-ffi-relay-client-tests
  SOURCES tests/relay_client_test.cpp
  DEPS pelvane-ffi)

pelvane_add_devtool_command(SOURCES devtool/relay_commands.cpp DEPS pelvane-ffi)
pelvane_add_shell_test(pelvane-ffi-relay-devtool SCRIPT tests/relay_devtool_test.sh)
pelvane_add_shell_test(pelvane-ffi-relay-netns SCRIPT tests/relay_netns_test.sh LABELS netns sanitize)
if(TEST pelvane-ffi-relay-netns)
  set_tests_properties(pelvane-ffi-relay-netns PROPERTIES SKIP_RETURN_CODE 77)
endif()
