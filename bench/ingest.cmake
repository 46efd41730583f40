# Decoding a maximal packet (and parsing a maximal request) against memcpy of
# the same bytes.
add_executable(bench_ingest_decode ${CMAKE_CURRENT_LIST_DIR}/ingest_decode_bench.cpp)
target_link_libraries(bench_ingest_decode PRIVATE velmora_ingest benchmark::benchmark)
