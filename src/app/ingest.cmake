# Audio ingest: the upload listener, its HTTP peers and the LAN address.
find_path(VELMORA_ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(velmora_ingest STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/HTTPPeer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/Receiver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/LANAddress.cpp)
target_include_directories(velmora_ingest PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_include_directories(velmora_ingest SYSTEM PRIVATE ${VELMORA_ASIO_INCLUDE_DIR})
target_compile_definitions(velmora_ingest PRIVATE ASIO_STANDALONE)
target_link_libraries(velmora_ingest PUBLIC velmora_shared Threads::Threads)
