#include "tone_sound.h"

#include <ogg/ogg.h>
#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>

namespace nalvo::demo {

namespace {

constexpr int sample_rate = 48000;
constexpr int packet_frames = 960;  // 20 ms
constexpr std::uint32_t stream_serial = 0x56534b31;

struct EncoderDeleter {
  void operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }
};

class OggStream {
 public:
  OggStream() {
    if (ogg_stream_init(&state_, static_cast<int>(stream_serial)) != 0) throw std::runtime_error("ogg_stream_init failed");
  }
  ~OggStream() { ogg_stream_clear(&state_); }
  OggStream(const OggStream&) = delete;
  OggStream& operator=(const OggStream&) = delete;

  void packet(std::vector<unsigned char>& bytes, std::int64_t granule, bool first, bool last) {
    ogg_packet packet{};
    packet.packet = bytes.data();
    packet.bytes = static_cast<long>(bytes.size());
    packet.b_o_s = first ? 1 : 0;
    packet.e_o_s = last ? 1 : 0;
    packet.granulepos = granule;
    packet.packetno = packet_number_++;
    if (ogg_stream_packetin(&state_, &packet) != 0) throw std::runtime_error("ogg_stream_packetin failed");
  }

  // Header packets each end their page, as RFC 7845 asks; audio pages fill up as they go.
  void flush_pages(std::vector<std::uint8_t>& out, bool force) {
    ogg_page page;
    while (force ? ogg_stream_flush(&state_, &page) != 0 : ogg_stream_pageout(&state_, &page) != 0) {
      out.insert(out.end(), page.header, page.header + page.header_len);
      out.insert(out.end(), page.body, page.body + page.body_len);
    }
  }

 private:
  ogg_stream_state state_{};
  std::int64_t packet_number_ = 0;
};

void put_u16(std::vector<unsigned char>& out, unsigned value) {
  out.push_back(static_cast<unsigned char>(value & 0xff));
  out.push_back(static_cast<unsigned char>((value >> 8) & 0xff));
}

void put_u32(std::vector<unsigned char>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>((value >> (8 * i)) & 0xff));
}

void put_text(std::vector<unsigned char>& out, const char* text) {
  out.insert(out.end(), text, text + std::strlen(text));
}

}  // namespace

std::vector<std::uint8_t> encode_tone_ogg_opus(const ToneDescription& tone) {
  if (!(tone.frequency_hz >= 20.0 && tone.frequency_hz <= 20000.0)) throw std::runtime_error("tone frequency must be 20 to 20000 Hz");
  if (!(tone.seconds >= 0.02 && tone.seconds <= 60.0)) throw std::runtime_error("tone duration must be 0.02 to 60 seconds");
  if (!(tone.amplitude >= 0.0 && tone.amplitude <= 1.0)) throw std::runtime_error("tone amplitude must be 0 to 1");

  int error = OPUS_OK;
  std::unique_ptr<OpusEncoder, EncoderDeleter> encoder(opus_encoder_create(sample_rate, 1, OPUS_APPLICATION_AUDIO, &error));
  if (error != OPUS_OK || !encoder) throw std::runtime_error(std::string("could not create Opus encoder: ") + opus_strerror(error));
  if (opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(48000)) != OPUS_OK) throw std::runtime_error("could not configure Opus encoder");
  opus_int32 lookahead = 0;
  if (opus_encoder_ctl(encoder.get(), OPUS_GET_LOOKAHEAD(&lookahead)) != OPUS_OK) throw std::runtime_error("could not configure Opus encoder");

  const auto frames = static_cast<std::int64_t>(std::llround(tone.seconds * sample_rate));
  const std::int64_t fade = std::min<std::int64_t>(frames / 4, sample_rate / 100);  // 10 ms against clicks
  auto sample = [&](std::int64_t i) -> float {
    if (i >= frames) return 0.0f;
    double gain = tone.amplitude;
    if (i < fade) gain *= static_cast<double>(i) / fade;
    if (frames - i < fade) gain *= static_cast<double>(frames - i) / fade;
    return static_cast<float>(gain * std::sin(2.0 * std::numbers::pi * tone.frequency_hz * i / sample_rate));
  };

  std::vector<std::uint8_t> out;
  OggStream stream;

  std::vector<unsigned char> head;
  put_text(head, "OpusHead");
  head.push_back(1);  // version
  head.push_back(1);  // channels
  put_u16(head, static_cast<unsigned>(lookahead));
  put_u32(head, sample_rate);
  put_u16(head, 0);  // output gain
  head.push_back(0);  // mapping family
  stream.packet(head, 0, true, false);
  stream.flush_pages(out, true);

  std::vector<unsigned char> tags;
  put_text(tags, "OpusTags");
  const char* vendor = opus_get_version_string();
  put_u32(tags, static_cast<std::uint32_t>(std::strlen(vendor)));
  put_text(tags, vendor);
  put_u32(tags, 0);
  stream.packet(tags, 0, false, false);
  stream.flush_pages(out, true);

  // The pre-skip frames the decoder drops come first, so the stream needs that many more.
  const std::int64_t total = frames + lookahead;
  std::vector<float> pcm(packet_frames);
  std::vector<unsigned char> packet(4000);
  for (std::int64_t start = 0; start < total; start += packet_frames) {
    for (int i = 0; i < packet_frames; ++i) pcm[i] = sample(start + i - lookahead);
    const opus_int32 length =
        opus_encode_float(encoder.get(), pcm.data(), packet_frames, packet.data(), static_cast<opus_int32>(packet.size()));
    if (length < 0) throw std::runtime_error(std::string("Opus encoding failed: ") + opus_strerror(length));
    const bool last = start + packet_frames >= total;
    // The last page's granule position is the exact end, trimming the padding of the last packet.
    const std::int64_t granule = last ? total : start + packet_frames;
    std::vector<unsigned char> bytes(packet.begin(), packet.begin() + length);
    stream.packet(bytes, granule, false, last);
    stream.flush_pages(out, last);
  }
  return out;
}

}  // namespace nalvo::demo
