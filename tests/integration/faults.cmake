# Faults under a real `quavel --server` on loopback: a frozen participant, a
# restarted server, a flood of junk datagrams. UDP ports 37000..37999, one
# block of 100 per file. Each program also runs itself in a peer or client
# role as a child process.
foreach(fault freeze flood)
  quavel_add_test(tst_faults_${fault} SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_faults_${fault}.cpp
    LIBS quavel_test_client LABELS integration faults TIMEOUT 120)
  if(TARGET quavel)
    add_dependencies(tst_faults_${fault} quavel)
  endif()
endforeach()
# The window client runs inside the restart session's own program.
if(TARGET quavel_gui)
  quavel_add_test(tst_faults_restart SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_faults_restart.cpp
    LIBS quavel_gui quavel_startup quavel_test_client LABELS integration faults TIMEOUT 120)
  if(TARGET quavel)
    add_dependencies(tst_faults_restart quavel)
  endif()
endif()
