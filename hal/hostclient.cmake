# Client side of velmora-halhost's socket and the wire format both sides use.
# No PipeWire here: the application and tools link it.
add_library(velmora_hal_hostclient STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/HostProtocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/HostClient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/HostClientNotifications.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/HostClientSocket.cpp
)
target_link_libraries(velmora_hal_hostclient PUBLIC velmora_hal_core)
