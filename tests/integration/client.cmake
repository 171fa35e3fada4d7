# A real server, two headless clients and a test JACK client on one dummy JACK server.
quavel_add_test(tst_client_session
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_client_session.cpp
  LIBS PkgConfig::JACK Qt6::Core
  LABELS integration TIMEOUT 120)
target_include_directories(tst_client_session PRIVATE ${PROJECT_SOURCE_DIR}/tests/sound)
target_compile_definitions(tst_client_session PRIVATE QUAVEL_CLIENT_HARNESS="$<TARGET_FILE:quavel_client_harness>")
add_dependencies(tst_client_session quavel_client_harness)
# JACK servers starting and stopping beside a running one can upset its clients.
set_tests_properties(tst_client_session PROPERTIES RESOURCE_LOCK jackd)
