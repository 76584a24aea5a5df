# The audio layer's offline mix of the two streamed music events (60 s of output) beside decoding
# the same two Ogg Vorbis streams with libvorbisfile alone, in the same run.
quorls_benchmark(audio_mix_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_mix_bench.cpp
  DEPS quorls_audio quorls_audio_test_content PkgConfig::VORBISFILE)
