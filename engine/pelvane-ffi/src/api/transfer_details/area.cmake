target_sources(pelvane-ffi PRIVATE
  src/api/transfer_details/tracker.cpp
  src/api/transfer_details/registry.cpp)

pelvane_add_test(pelvane-transfer-details-tests
  SOURCES
    tests/transfer_details_tracker_test.cpp
    tests/transfer_details_registry_test.cpp
  DEPS pelvane-ffi)
# Its helpers share names with the other files of the program: compiled on its own.
set_source_files_properties(tests/transfer_details_registry_test.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
