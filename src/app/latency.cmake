# The opt-in latency controller between the samples handler and a sink, with
# adapters for the driver bridge and the monitor FIFO.
pkg_check_modules(VELMORA_SAMPLERATE REQUIRED IMPORTED_TARGET GLOBAL samplerate)

# libsonic (libsonic-dev) speeds speech up without changing its pitch, for
# the catch-up after a stall. Debian ships no pkg-config file for it.
find_path(VELMORA_SONIC_INCLUDE_DIR sonic.h)
find_library(VELMORA_SONIC_LIBRARY sonic)
if(NOT VELMORA_SONIC_INCLUDE_DIR OR NOT VELMORA_SONIC_LIBRARY)
  message(FATAL_ERROR "libsonic not found: install libsonic-dev (scripts/install-deps.sh)")
endif()
if(NOT TARGET VelmoraSonic::sonic)
  add_library(VelmoraSonic::sonic UNKNOWN IMPORTED GLOBAL)
  set_target_properties(VelmoraSonic::sonic PROPERTIES
    IMPORTED_LOCATION ${VELMORA_SONIC_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${VELMORA_SONIC_INCLUDE_DIR})
endif()

add_library(velmora_latency STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/src/LatencyController.cpp
)
target_include_directories(velmora_latency PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(velmora_latency
  PUBLIC velmora_delivery velmora_shared velmora_hal_core
  PRIVATE PkgConfig::VELMORA_SAMPLERATE)

# The controller's parts: the delay target from measured arrival jitter, the
# catch-up that speeds speech up without changing its pitch, the concealment
# of a late packet, and the receiver-side timer that reads the backlog
# between packets. They live with the delivery code they belong to.
set(VELMORA_DELIVERY_PARTS ${PROJECT_SOURCE_DIR}/src/delivery)
target_sources(velmora_latency PRIVATE
  ${VELMORA_DELIVERY_PARTS}/src/DelayTarget.cpp
  ${VELMORA_DELIVERY_PARTS}/src/SpeechStretcher.cpp
  ${VELMORA_DELIVERY_PARTS}/src/Concealer.cpp
  ${VELMORA_DELIVERY_PARTS}/src/DeliveryTicker.cpp
)
target_include_directories(velmora_latency PUBLIC ${VELMORA_DELIVERY_PARTS}/include)
target_link_libraries(velmora_latency PRIVATE VelmoraSonic::sonic Threads::Threads)
