# The opt-in latency controller between the samples handler and a sink, with
# adapters for the driver bridge and the monitor FIFO.
pkg_check_modules(VELMORA_SAMPLERATE REQUIRED IMPORTED_TARGET GLOBAL samplerate)

add_library(velmora_latency STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/src/LatencyController.cpp
)
target_include_directories(velmora_latency PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(velmora_latency
  PUBLIC velmora_delivery velmora_shared velmora_hal_core
  PRIVATE PkgConfig::VELMORA_SAMPLERATE)
