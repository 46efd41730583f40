# Driver installation: the install state, the bundled driver's location and
# running the installer helper (DriverBridge's class-level install operations),
# plus the resource and plug-in directory look-ups.
add_library(velmora_install STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/DriverInstall.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/Resources.cpp
)
target_include_directories(velmora_install PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(velmora_install
  PUBLIC velmora_delivery velmora_hal_core velmora_shared Threads::Threads
  PRIVATE velmora_driver_package)
