# The plug-in's property and IO entry points with arbitrary IDs, addresses,
# sizes and bytes. The driver source is compiled in so the fuzzer sees its
# coverage.
velmora_add_fuzzer(fuzz_driver_properties
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_driver_properties.cpp ${PROJECT_SOURCE_DIR}/driver/VelmoraDriver.cpp
  LIBS velmora_hal_core)
