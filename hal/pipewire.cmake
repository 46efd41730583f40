# PipeWire, and every call the project makes to it.
pkg_check_modules(VELMORA_PIPEWIRE REQUIRED IMPORTED_TARGET libpipewire-0.3)

# What both users below share: the thread loop and context, the registry
# watcher, the readers of node properties and formats, the stream and format
# helpers, the keys velmora-halhost marks its sources with.
add_library(velmora_hal_pipewire_common STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/pipewire/PipeWireLoop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/pipewire/PipeWireParsers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/pipewire/RegistryWatcher.cpp
)
target_include_directories(velmora_hal_pipewire_common PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(velmora_hal_pipewire_common
  PUBLIC velmora_hal_core PkgConfig::VELMORA_PIPEWIRE Threads::Threads)

# The PipeWire-backed AudioSystem of the application and tools: registry,
# default metadata, playback and capture streams; plug-in device properties
# go through the halhost client.
add_library(velmora_hal_pipewire STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/pipewire/PipeWireAudioSystem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/pipewire/PipeWireRegistry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/pipewire/PipeWireUnits.cpp
)
target_include_directories(velmora_hal_pipewire PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(velmora_hal_pipewire
  PUBLIC velmora_hal_core
  PRIVATE velmora_hal_pipewire_common)

# velmora-halhost's side of PipeWire (PipeWireHost.h): its connection and
# reconnection, the lingering sources it publishes, their feeds, clocks and
# links, recorders brought back to them, the placeholders behind fresh node
# IDs. Its header carries no PipeWire type, so the host itself never calls
# PipeWire.
add_library(velmora_hal_pipewire_host STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/pipewire/PipeWireHost.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/pipewire/PipeWireHostFeed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/pipewire/LingeringSources.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/pipewire/RecorderTargets.cpp
)
target_include_directories(velmora_hal_pipewire_host PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(velmora_hal_pipewire_host
  PUBLIC velmora_hal_core
  PRIVATE velmora_hal_pipewire_common)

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
