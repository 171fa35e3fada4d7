# Sessions against a real `quavel --server` process on loopback, spoken to by
# protocol-level test clients. UDP ports: 31000..32999, one block per file.
foreach(session admission relay mix link)
  quavel_add_test(tst_server_${session} SOURCES tst_server_${session}.cpp LIBS quavel_test_client
    LABELS integration TIMEOUT 120)
  if(TARGET quavel)
    add_dependencies(tst_server_${session} quavel)
  endif()
endforeach()
