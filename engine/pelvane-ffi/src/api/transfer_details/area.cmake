target_sources(pelvane-ffi PRIVATE
  src/api/transfer_details/registry.cpp)
