# The installer package reader (run as root by the installer helper).
velmora_add_fuzzer(fuzz_driver_package SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_driver_package.cpp
  LIBS velmora_driver_package)
if(VELMORA_BUILD_FUZZ)
  # Coverage feedback and sanitizers inside the reader itself, not only in
  # the entry function.
  target_compile_options(velmora_driver_package PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
endif()
