# Audio delivery: the driver bridge's instance operations, the monitor output
# with the device catalogue, and the loopback capture.
pkg_check_modules(VELMORA_SNDFILE REQUIRED IMPORTED_TARGET GLOBAL sndfile)
pkg_check_modules(VELMORA_UUID REQUIRED IMPORTED_TARGET GLOBAL uuid)

add_library(velmora_delivery STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/src/DriverBridge.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/AudioOutput.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/LoopbackCapture.cpp
)
target_include_directories(velmora_delivery PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(velmora_delivery
  PUBLIC velmora_shared velmora_hal_core
  PRIVATE PkgConfig::VELMORA_SNDFILE PkgConfig::VELMORA_UUID)
