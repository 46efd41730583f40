# The PipeWire-backed AudioSystem: registry, default metadata, playback and
# capture streams; plug-in device properties go through the halhost client.
pkg_check_modules(VELMORA_PIPEWIRE REQUIRED IMPORTED_TARGET libpipewire-0.3)

add_library(velmora_hal_pipewire STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/pipewire/PipeWireAudioSystem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/pipewire/PipeWireRegistry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/pipewire/PipeWireParsers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/pipewire/PipeWireLoop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/pipewire/PipeWireUnits.cpp
)
target_include_directories(velmora_hal_pipewire PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(velmora_hal_pipewire
  PUBLIC velmora_hal_core
  PRIVATE PkgConfig::VELMORA_PIPEWIRE Threads::Threads)

# The halhost client library may be defined by a file included after this one,
# so the choice is made once the whole project is configured.
set_property(GLOBAL PROPERTY VELMORA_HAL_PIPEWIRE_HOST_FALLBACK
  ${CMAKE_CURRENT_LIST_DIR}/src/pipewire/HostClientUnavailable.cpp)
function(velmora_hal_pipewire_link_host)
  if(TARGET velmora_hal_hostclient)
    target_link_libraries(velmora_hal_pipewire PUBLIC velmora_hal_hostclient)
  else()
    get_property(fallback GLOBAL PROPERTY VELMORA_HAL_PIPEWIRE_HOST_FALLBACK)
    target_sources(velmora_hal_pipewire PRIVATE ${fallback})
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL velmora_hal_pipewire_link_host)
