# Sessions with a real server process that streams its mix over HTTP.
quavel_add_test(tst_httpd_stream
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_httpd_stream.cpp ${CMAKE_CURRENT_LIST_DIR}/../httpd/http_test_client.h
  LIBS quavel_test_client Qt6::Core
  LABELS integration
  TIMEOUT 180)
target_include_directories(tst_httpd_stream PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../httpd)
