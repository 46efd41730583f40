# The plug-in's read cycle and push against copying the same data, through the
# built bundle as velmora-halhost loads it.
add_executable(bench_driver ${CMAKE_CURRENT_LIST_DIR}/driver_bench.cpp)
target_link_libraries(bench_driver PRIVATE velmora_hal_plugin velmora_hal_core benchmark::benchmark)
target_compile_definitions(bench_driver PRIVATE VELMORA_BENCH_DRIVER_BUNDLE="${VELMORA_DRIVER_BUNDLE_DIR}")
add_dependencies(bench_driver velmora_driver_bundle)
