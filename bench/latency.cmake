# CPU per second of one real-time stream with the latency controller on
# against off.
if(TARGET velmora_latency)
  add_executable(bench_latency ${CMAKE_CURRENT_LIST_DIR}/latency_bench.cpp)
  target_link_libraries(bench_latency PRIVATE velmora_latency benchmark::benchmark)
endif()
