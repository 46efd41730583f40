# Loopback ingest figures driven by velmora-send's upload client.
add_executable(bench_ingest_throughput ${CMAKE_CURRENT_LIST_DIR}/ingest_throughput.cpp)
target_link_libraries(bench_ingest_throughput PRIVATE velmora_upload velmora_ingest benchmark::benchmark)
