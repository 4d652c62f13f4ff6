target_sources(pelvane-ffi PRIVATE
  src/api/transfer_details/tracker.cpp
  src/api/transfer_details/registry.cpp)

pelvane_add_test(pelvane-transfer-details-tests
  SOURCES
    tests/transfer_details_tracker_test.cpp
    tests/transfer_details_registry_test.cpp
  DEPS pelvane-ffi)
