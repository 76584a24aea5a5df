/*
 * Synthesizes sine tones, encodes them in memory as Ogg Vorbis, and writes them to disk beside
 * text banks that refer to them. Samples pass through libvorbis analysis into packets, and libogg
 * gathers the packets into pages that are appended to one string. The bank entries and the audio
 * files are built from the same path constants, so the two agree. All encoder state is local to a
 * call.
 */
#include "support/audio_content/audio_content.h"

#include <vorbis/vorbisenc.h>

#include <cmath>
#include <filesystem>
#include <numbers>

#include "engine/file_io.h"

namespace {

// A page points into the stream's own buffers, so its bytes are copied out before the next libogg
// call on that stream.
void append_page(std::string* out, const ogg_page& page) {
  out->append(reinterpret_cast<const char*>(page.header), static_cast<size_t>(page.header_len));
  out->append(reinterpret_cast<const char*>(page.body), static_cast<size_t>(page.body_len));
}

bool write_file(const std::string& path, const std::string& bytes) {
  // The error code overload keeps a folder failure from throwing; the result comes from the write
  // alone.
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  return write_entire_file(path, bytes);
}

}  // namespace

std::string encode_sine_ogg(const Sine_Wave& wave) {
  vorbis_info info;
  vorbis_info_init(&info);
  // Settings the encoder refuses yield an empty string.
  if (vorbis_encode_init_vbr(&info, wave.channels, wave.rate, 0.6f) != 0) {
    vorbis_info_clear(&info);
    return {};
  }
  vorbis_comment comment;
  vorbis_comment_init(&comment);
  vorbis_dsp_state dsp;
  vorbis_analysis_init(&dsp, &info);
  vorbis_block block;
  vorbis_block_init(&dsp, &block);
  ogg_stream_state stream;
  ogg_stream_init(&stream, 1);

  std::string out;
  ogg_packet header, header_comment, header_code;
  vorbis_analysis_headerout(&dsp, &comment, &header, &header_comment, &header_code);
  ogg_stream_packetin(&stream, &header);
  ogg_stream_packetin(&stream, &header_comment);
  ogg_stream_packetin(&stream, &header_code);
  ogg_page page;
  while (ogg_stream_flush(&stream, &page) != 0) append_page(&out, page);

  // Takes out every block that is ready, since one write may complete none or several; partly
  // filled pages stay in the stream.
  auto drain = [&] {
    ogg_packet packet;
    while (vorbis_analysis_blockout(&dsp, &block) == 1) {
      vorbis_analysis(&block, nullptr);
      vorbis_bitrate_addblock(&block);
      while (vorbis_bitrate_flushpacket(&dsp, &packet) != 0) {
        ogg_stream_packetin(&stream, &packet);
        while (ogg_stream_pageout(&stream, &page) != 0) append_page(&out, page);
      }
    }
  };
  const s64 total = static_cast<s64>(std::llround(wave.seconds * wave.rate));
  constexpr s64 CHUNK = 1024;
  for (s64 start = 0; start < total; start += CHUNK) {
    // One second at 48000 Hz makes 46 chunks of 1024 and a last one of 896.
    const s64 n = std::min(CHUNK, total - start);
    float** buffer = vorbis_analysis_buffer(&dsp, static_cast<int>(n));
    for (s64 i = 0; i < n; i++) {
      // Time counts from the start of the wave, not of the chunk, so the phase runs on across
      // chunk borders.
      const f64 t = static_cast<f64>(start + i) / wave.rate;
      const f32 sample = wave.amplitude * static_cast<f32>(std::sin(2 * std::numbers::pi * wave.frequency * t));
      for (s32 c = 0; c < wave.channels; c++) buffer[c][i] = sample;
    }
    vorbis_analysis_wrote(&dsp, static_cast<int>(n));
    drain();
  }
  // Writing zero samples marks the end of the stream, which lets the drain release the last
  // blocks.
  vorbis_analysis_wrote(&dsp, 0);
  drain();
  while (ogg_stream_flush(&stream, &page) != 0) append_page(&out, page);

  ogg_stream_clear(&stream);
  vorbis_block_clear(&block);
  vorbis_dsp_clear(&dsp);
  vorbis_comment_clear(&comment);
  vorbis_info_clear(&info);
  return out;
}

bool write_sine_ogg(const std::string& path, const Sine_Wave& wave) { return write_file(path, encode_sine_ogg(wave)); }

std::string bank_text(const std::vector<Bank_Event>& events, const std::vector<std::string>& paths) {
  std::string text = "quorls audio bank 1\n";
  for (const Bank_Event& e : events) text += "event\t" + e.path + "\t" + e.file + "\t" + (e.loop ? "loop" : "once") + "\n";
  for (const std::string& p : paths) text += "path\t" + p + "\n";
  return text;
}

bool write_music_content(const std::string& game_root, const Music_Content& content) {
  const std::string data = game_root + "/data/";
  const std::string timeline = "event:/Music/Test Timeline", action = "event:/Music/Test Action";
  bool ok = write_sine_ogg(data + TEST_TIMELINE_FILE, content.timeline);
  // The write stands before `&& ok`, so it still runs after an earlier failure.
  ok = write_sine_ogg(data + TEST_ACTION_FILE, content.action) && ok;
  ok = write_file(data + "banks/Desktop/Master.bank",
                  bank_text({{timeline, TEST_TIMELINE_FILE, true}, {action, TEST_ACTION_FILE, true}}, {})) &&
       ok;
  if (content.strings_bank) {
    ok = write_file(data + "banks/Desktop/Master.strings.bank", bank_text({}, {timeline, action})) && ok;
  }
  return ok;
}
