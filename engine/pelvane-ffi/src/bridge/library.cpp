// libpelvane_ffi.so is the engine's static libraries linked whole; its entry points live in
// exports.cpp and only they are exported (pelvane_ffi.map).
