# The simulated platform for tests: in-memory devices, scripted failures and
# stream units driven by a test clock. Never linked into a shipped program.
add_library(velmora_hal_sim STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/src/sim/ManualExecutor.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/sim/SimulatedAudioSystem.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/sim/SimulatedProperties.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/sim/SimulatedUnits.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/sim/SimulatedPlayback.cpp)
target_link_libraries(velmora_hal_sim PUBLIC velmora_hal_core)
