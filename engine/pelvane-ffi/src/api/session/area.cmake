target_sources(pelvane-ffi PRIVATE
  src/api/session/envelopes.cpp
  src/api/session/peer_checks.cpp
  src/api/session/authentication.cpp
  src/api/session/runtime.cpp
  src/api/session/inbound.cpp
  src/api/session/listener.cpp
  src/api/session/race.cpp
  src/api/session/send_connect.cpp
  src/api/session/cancel_notice.cpp
  src/api/session/blocking.cpp
  src/api/session/control.cpp
  src/api/session/persistence.cpp
  src/api/session/pairing.cpp
  src/api/session/payload.cpp
  src/api/session/reconnect.cpp
  src/api/session/send_session.cpp
  src/api/session/send_task.cpp
  src/api/session/startup_resume.cpp)


pelvane_add_devtool_command(SOURCES devtool/peer_commands.cpp devtool/reach_commands.cpp DEPS pelvane-ffi OpenSSL::SSL)
pelvane_add_devtool_command(SOURCES devtool/send_commands.cpp DEPS pelvane-ffi)
pelvane_add_shell_test(pelvane-ffi-peer-devtool SCRIPT tests/peer_devtool_test.sh)

pelvane_add_test(pelvane-ffi-tests
  SOURCES
    tests/local_addresses_test.cpp
    tests/session_test.cpp
    tests/runtime_test.cpp
    tests/discovery_test.cpp
    tests/listener_test.cpp
    tests/send_connect_test.cpp
    tests/session_shared_test.cpp
  DEPS pelvane-ffi)

# A peer that follows a script, for the cancel-notice and race shell tests.
if(PELVANE_BUILD_TESTS)
  add_executable(pelvane-ffi-scripted-receiver tests/scripted_receiver.cpp)
  target_link_libraries(pelvane-ffi-scripted-receiver PRIVATE pelvane-ffi)
  pelvane_test_code(pelvane-ffi-scripted-receiver)
endif()

pelvane_add_shell_test(pelvane-ffi-race-netns SCRIPT tests/race_netns_test.sh LABELS netns
  ENVIRONMENT "SCRIPTED_RECEIVER=$<TARGET_FILE:pelvane-ffi-scripted-receiver>")
if(TEST pelvane-ffi-race-netns)
  set_tests_properties(pelvane-ffi-race-netns PROPERTIES SKIP_RETURN_CODE 77)
endif()
pelvane_add_shell_test(pelvane-ffi-reach-devtool SCRIPT tests/reach_devtool_test.sh
  ENVIRONMENT "SCRIPTED_RECEIVER=$<TARGET_FILE:pelvane-ffi-scripted-receiver>")
pelvane_add_shell_test(pelvane-ffi-pair-netns SCRIPT tests/pair_netns_test.sh LABELS netns)
if(TEST pelvane-ffi-pair-netns)
  set_tests_properties(pelvane-ffi-pair-netns PROPERTIES SKIP_RETURN_CODE 77)
endif()
pelvane_add_shell_test(pelvane-ffi-send-devtool SCRIPT tests/send_devtool_test.sh
  ENVIRONMENT "SCRIPTED_RECEIVER=$<TARGET_FILE:pelvane-ffi-scripted-receiver>")
pelvane_add_test(pelvane-ffi-send-tests SOURCES tests/send_units_test.cpp tests/startup_resume_test.cpp DEPS pelvane-ffi)
foreach(run_test resume control offers parts)
  # Resume is also run under the sanitizers (scripts/test).
  set(labels netns)
  if(run_test STREQUAL resume)
    list(APPEND labels sanitize)
  endif()
  pelvane_add_shell_test(pelvane-ffi-run-${run_test}-netns SCRIPT tests/run_${run_test}_netns_test.sh LABELS ${labels})
  if(TEST pelvane-ffi-run-${run_test}-netns)
    set_tests_properties(pelvane-ffi-run-${run_test}-netns PROPERTIES SKIP_RETURN_CODE 77)
  endif()
endforeach()
