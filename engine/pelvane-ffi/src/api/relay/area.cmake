target_sources(pelvane-ffi PRIVATE
  src/api/relay/tunnel.cpp)
