# velmora-halhost on the push path: a maximal push through its socket against
# a bare Unix-socket round trip, and push-to-first-recorded-sample latency
# against PipeWire's pipe-tunnel source. Starts its own audio session.
pkg_check_modules(VELMORA_HALHOST_BENCH_PW REQUIRED IMPORTED_TARGET libpipewire-0.3)
add_executable(bench_halhost ${CMAKE_CURRENT_LIST_DIR}/halhost_bench.cpp)
target_link_libraries(bench_halhost PRIVATE velmora_hal_hostclient benchmark::benchmark
  PkgConfig::VELMORA_HALHOST_BENCH_PW)
target_compile_definitions(bench_halhost PRIVATE
  VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  VELMORA_HALHOST_BIN="$<TARGET_FILE:velmora-halhost>"
  VELMORA_DRIVER_BUNDLE="${VELMORA_DRIVER_BUNDLE_DIR}")
add_dependencies(bench_halhost velmora-halhost velmora_driver_bundle)
