# The host's socket message decoder: every payload a client can send.
velmora_add_fuzzer(fuzz_host_protocol SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_host_protocol.cpp LIBS velmora_hal_hostclient)
