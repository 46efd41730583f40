# Upload protocol: the packet decoder and the peer's request handling. The
# code under test is compiled into each target (not only linked from the
# libraries) so that libFuzzer's coverage instrumentation sees it.
set(VELMORA_INGEST_FUZZ_CORE ${PROJECT_SOURCE_DIR}/src/core/src)
velmora_add_fuzzer(fuzz_audio_packet
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_audio_packet.cpp ${VELMORA_INGEST_FUZZ_CORE}/AudioPacket.cpp
  LIBS velmora_core)
velmora_add_fuzzer(fuzz_http_peer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_http_peer.cpp
          ${PROJECT_SOURCE_DIR}/src/ingest/src/HTTPPeer.cpp
          ${VELMORA_INGEST_FUZZ_CORE}/AudioPacket.cpp
          ${VELMORA_INGEST_FUZZ_CORE}/PairingLink.cpp
  LIBS velmora_ingest)
