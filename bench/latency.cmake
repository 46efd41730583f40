# CPU per second of one real-time stream with the latency controller on
# against off.
add_executable(bench_latency ${CMAKE_CURRENT_LIST_DIR}/latency_bench.cpp)
target_link_libraries(bench_latency PRIVATE velmora_delivery benchmark::benchmark)

# The recorder of scripts/latency-stability.sh: captures source nodes with a
# time stamp per cycle while a sender runs.
add_executable(latency_probe ${CMAKE_CURRENT_LIST_DIR}/latency_probe.cpp)
target_link_libraries(latency_probe PRIVATE velmora_hal_pipewire Threads::Threads)
