target_sources(pelvane-ffi PRIVATE
  src/api/dashboard/engine.cpp
  src/api/dashboard/refused_routes.cpp
  src/api/dashboard/text.cpp
  src/api/dashboard/state.cpp
  src/api/dashboard/watchers.cpp
  src/api/dashboard/log.cpp
  src/api/dashboard/system_log.cpp
  src/api/dashboard/diagnostics.cpp
  src/api/dashboard/transfers.cpp
  src/api/dashboard/device_name.cpp
  src/api/dashboard/discovery_changes.cpp
  src/api/dashboard/discovery_thread.cpp
  src/api/dashboard/listener_port.cpp
  src/api/dashboard/paired_devices.cpp
  src/api/dashboard/builders.cpp
  src/api/dashboard/edits.cpp
  src/api/dashboard/device_settings.cpp
  src/api/dashboard/private_folder.cpp
  src/api/dashboard/records_cache.cpp
  src/api/dashboard/fallback.cpp
  src/api/dashboard/probe_loops.cpp
  src/api/dashboard/discovery_leases.cpp
  src/api/dashboard/startup.cpp
  src/api/dashboard/device_list.cpp
  src/api/dashboard/send_commands.cpp)


pelvane_add_devtool_command(SOURCES devtool/discovery_commands.cpp DEPS pelvane-ffi)
pelvane_add_devtool_command(SOURCES devtool/run_commands.cpp devtool/run_dashboard_commands.cpp
  DEPS pelvane-ffi nlohmann_json::nlohmann_json)
# Discovery in network namespaces with their own bus and avahi-daemon (root; see netns_harness.sh).
pelvane_add_shell_test(pelvane-ffi-mdns-netns SCRIPT tests/mdns_netns_test.sh LABELS netns
  ENVIRONMENT PELVANE_MDNS_TXT_QUERY=$<TARGET_FILE:pelvane-mdns-txt-query>)
pelvane_add_shell_test(pelvane-ffi-discovery-thread-netns SCRIPT tests/discovery_thread_netns_test.sh LABELS netns)
foreach(netns_test pelvane-ffi-mdns-netns pelvane-ffi-discovery-thread-netns)
  if(TEST ${netns_test})
    set_tests_properties(${netns_test} PROPERTIES SKIP_RETURN_CODE 77)
  endif()
endforeach()

pelvane_add_test(pelvane-dashboard-tests
  SOURCES
    tests/dashboard_state_test.cpp
    tests/dashboard_log_test.cpp
    tests/dashboard_transfers_test.cpp
    tests/diagnostics_test.cpp
    tests/device_name_test.cpp
    tests/startup_test.cpp
    tests/device_list_test.cpp
    tests/paired_devices_test.cpp
  DEPS pelvane-ffi)
# Their helpers share names with the other files of the program: compiled on their own.
set_source_files_properties(tests/device_list_test.cpp tests/paired_devices_test.cpp tests/startup_test.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

pelvane_add_test(pelvane-dashboard-builders-tests SOURCES tests/builders_test.cpp DEPS pelvane-ffi)
pelvane_add_test(pelvane-dashboard-settings-tests
  SOURCES tests/device_settings_test.cpp tests/records_cache_test.cpp tests/fallback_test.cpp DEPS pelvane-ffi)
pelvane_add_test(pelvane-dashboard-probe-tests SOURCES tests/probe_loops_test.cpp DEPS pelvane-ffi)
pelvane_add_shell_test(pelvane-ffi-run-startup SCRIPT tests/run_startup_test.sh)
pelvane_add_shell_test(pelvane-ffi-run-netns SCRIPT tests/run_netns_test.sh LABELS netns sanitize)
if(TEST pelvane-ffi-run-netns)
  set_tests_properties(pelvane-ffi-run-netns PROPERTIES SKIP_RETURN_CODE 77)
endif()
pelvane_add_shell_test(pelvane-ffi-run-transfer-netns SCRIPT tests/run_transfer_netns_test.sh LABELS netns sanitize)
pelvane_add_shell_test(pelvane-ffi-run-devices-netns SCRIPT tests/run_devices_netns_test.sh LABELS netns)
if(TEST pelvane-ffi-run-devices-netns)
  set_tests_properties(pelvane-ffi-run-devices-netns PROPERTIES SKIP_RETURN_CODE 77)
endif()
if(TEST pelvane-ffi-run-transfer-netns)
  set_tests_properties(pelvane-ffi-run-transfer-netns PROPERTIES SKIP_RETURN_CODE 77)
endif()
# Both engines restarted: the finished records come back as they were.
pelvane_add_shell_test(pelvane-ffi-run-history-netns SCRIPT tests/run_history_netns_test.sh LABELS netns sanitize)
if(TEST pelvane-ffi-run-history-netns)
  set_tests_properties(pelvane-ffi-run-history-netns PROPERTIES SKIP_RETURN_CODE 77)
endif()
