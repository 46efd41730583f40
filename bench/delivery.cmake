# The monitor FIFO's append and render against memcpy of the same data.
add_executable(bench_delivery ${CMAKE_CURRENT_LIST_DIR}/delivery_bench.cpp)
target_link_libraries(bench_delivery PRIVATE velmora_delivery benchmark::benchmark)
