# CPU per second of one real-time stream with the latency controller on
# against off.
add_executable(bench_latency ${CMAKE_CURRENT_LIST_DIR}/latency_bench.cpp)
target_link_libraries(bench_latency PRIVATE velmora_delivery benchmark::benchmark)

# The recorder of scripts/latency-stability.sh: captures source nodes with a
# time stamp per cycle while a sender runs.
add_executable(latency_probe ${CMAKE_CURRENT_LIST_DIR}/latency_probe.cpp)
target_link_libraries(latency_probe PRIVATE velmora_hal_pipewire Threads::Threads)

# The choice of time-scale modification for the controller's catch-up:
# libsonic against SoundTouch on a tone and on speech from espeak-ng,
# rendered here at build time. SoundTouch is only for this comparison;
# Velmora itself does not link it. Like every dependency, a missing one stops
# configure with its name (scripts/install-deps.sh installs all three).
pkg_check_modules(VELMORA_SOUNDTOUCH REQUIRED IMPORTED_TARGET soundtouch)
find_program(VELMORA_ESPEAK_NG espeak-ng REQUIRED)
find_program(VELMORA_SOX sox REQUIRED)
set(VELMORA_BENCH_SPEECH ${CMAKE_CURRENT_BINARY_DIR}/latency_speech.wav)
add_custom_command(OUTPUT ${VELMORA_BENCH_SPEECH}
  COMMAND ${VELMORA_ESPEAK_NG} -v en-us -s 165 -w ${VELMORA_BENCH_SPEECH}.22k.wav
    "The quick brown fox jumps over the lazy dog. Please call Stella and ask her to bring these things with her from the store. Six spoons of fresh snow peas, five thick slabs of blue cheese, and maybe a snack for her brother Bob."
  COMMAND ${VELMORA_SOX} ${VELMORA_BENCH_SPEECH}.22k.wav -r 16000 -c 1 -b 16 ${VELMORA_BENCH_SPEECH}
  VERBATIM)
add_custom_target(latency_bench_speech DEPENDS ${VELMORA_BENCH_SPEECH})
add_executable(bench_latency_stretch ${CMAKE_CURRENT_LIST_DIR}/latency_stretch_bench.cpp)
target_link_libraries(bench_latency_stretch PRIVATE
  VelmoraSonic::sonic PkgConfig::VELMORA_SOUNDTOUCH PkgConfig::VELMORA_SAMPLERATE PkgConfig::VELMORA_SNDFILE
  benchmark::benchmark)
target_compile_definitions(bench_latency_stretch PRIVATE VELMORA_BENCH_SPEECH_WAV="${VELMORA_BENCH_SPEECH}")
add_dependencies(bench_latency_stretch latency_bench_speech)

# Replays a trace of the controller that velmora-receive wrote
# (VELMORA_LATENCY_TRACE=FILE): the recorded readings (open loop), or the
# recorded arrivals into a simulated sink (closed loop).
add_executable(latency_replay ${CMAKE_CURRENT_LIST_DIR}/latency_replay.cpp)
target_link_libraries(latency_replay PRIVATE velmora_delivery)
