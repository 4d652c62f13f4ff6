target_sources(pelvane-ffi PRIVATE
  src/api/receive/tables.cpp
  src/api/receive/settings.cpp
  src/api/receive/decisions.cpp
  src/api/receive/payload.cpp
  src/api/receive/manifest.cpp
  src/api/receive/session.cpp
  src/api/receive/offer.cpp
  src/api/receive/resume.cpp)
