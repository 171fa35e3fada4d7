# Two clients jamming through a real server on a private dummy JACK server.
if(NOT TARGET quavel_gui)  # built without the client window
  return()
endif()
quavel_add_test(tst_panels_session SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_panels_session.cpp
  LIBS quavel_gui quavel_startup PkgConfig::JACK LABELS integration panels TIMEOUT 180)
target_include_directories(tst_panels_session PRIVATE ${PROJECT_SOURCE_DIR}/tests/sound)
set_tests_properties(tst_panels_session PROPERTIES RESOURCE_LOCK jackd)
