# Noise suppression on speech with four noises made by the bench: the
# stage against SpeexDSP's preprocessor and WebRTC's gain control, on the
# speech rendered here at build time with espeak-ng. Quality figures, the
# CPU of a stream's delivery against the stage switched off in the same run,
# and the best that gains per STFT bin computed from the clean speech and the
# noise could give.
set(VELMORA_BENCH_NOISE_SPEECH ${CMAKE_CURRENT_BINARY_DIR}/noise_speech.wav)
add_custom_command(OUTPUT ${VELMORA_BENCH_NOISE_SPEECH}
  COMMAND ${VELMORA_ESPEAK_NG} -v en-us -s 160 -g 8 -w ${VELMORA_BENCH_NOISE_SPEECH}.22k.wav
    "The quick brown fox jumps over the lazy dog. Please call Stella and ask her to bring these things with her from the store. Six spoons of fresh snow peas, five thick slabs of blue cheese, and maybe a snack for her brother Bob. We also need a small plastic snake and a big toy frog for the kids. She can scoop these things into three red bags, and we will go meet her Wednesday at the train station."
  COMMAND ${VELMORA_SOX} ${VELMORA_BENCH_NOISE_SPEECH}.22k.wav -r 16000 -c 1 -b 16 ${VELMORA_BENCH_NOISE_SPEECH}
  VERBATIM)
add_custom_target(noise_bench_speech DEPENDS ${VELMORA_BENCH_NOISE_SPEECH})
pkg_check_modules(VELMORA_SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
add_executable(bench_noise ${CMAKE_CURRENT_LIST_DIR}/noise_bench.cpp)
target_link_libraries(bench_noise PRIVATE velmora_delivery PkgConfig::VELMORA_WEBRTC_AP PkgConfig::VELMORA_SPEEXDSP
  PkgConfig::VELMORA_SNDFILE benchmark::benchmark)
target_compile_definitions(bench_noise PRIVATE VELMORA_BENCH_NOISE_SPEECH_WAV="${VELMORA_BENCH_NOISE_SPEECH}")
add_dependencies(bench_noise noise_bench_speech)
