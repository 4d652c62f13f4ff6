target_sources(pelvane-ffi PRIVATE
  src/api/receive/tables.cpp
  src/api/receive/tasks.cpp
  src/api/receive/settings.cpp
  src/api/receive/decisions.cpp
  src/api/receive/payload.cpp
  src/api/receive/manifest.cpp
  src/api/receive/session.cpp
  src/api/receive/offer.cpp
  src/api/receive/resume.cpp)

if(PELVANE_BUILD_TESTS)
  # A sender that follows a script, for the receive tests.
  add_executable(pelvane-ffi-scripted-sender tests/scripted_sender.cpp)
  target_link_libraries(pelvane-ffi-scripted-sender PRIVATE pelvane-ffi pelvane-testing)
  pelvane_test_code(pelvane-ffi-scripted-sender)
endif()

pelvane_add_test(pelvane-ffi-receive-tests
  SOURCES
    tests/receive_session_test.cpp
    tests/receive_checks_test.cpp
  DEPS pelvane-ffi
  ENVIRONMENT "SCRIPTED_SENDER=$<TARGET_FILE:pelvane-ffi-scripted-sender>")
if(TARGET pelvane-ffi-receive-tests)
  add_dependencies(pelvane-ffi-receive-tests pelvane-ffi-scripted-sender)
endif()
