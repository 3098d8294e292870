/*
 * Assembles Ogg Opus test streams with libogg and libopus, and supplies the signal and
 * measurements used to judge what a decoder makes of them. The packet makers return bare packet
 * bytes; the caller pairs each with a granule position and hands the list to build_ogg_stream,
 * which does the paging. Header packets are written byte by byte without validation, so a test can
 * give them field values a decoder must refuse. Nothing is kept between calls: every encoder and
 * stream state lives within one function.
 */
#include "ogg_stream_builder.h"

#include <ogg/ogg.h>
#include <opus/opus.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

namespace nalvo::test {

namespace {

void put_u32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put_text(Bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

// The first packet opens the logical stream, so the identification header has to lead the list.
// Granule positions are passed on as given, with no check that they rise or match the audio. An
// empty list gives empty bytes.
Bytes build_ogg_stream(const std::vector<OggTestPacket>& packets, bool end_of_stream, std::uint32_t serial) {
  ogg_stream_state stream;
  if (ogg_stream_init(&stream, static_cast<int>(serial)) != 0) throw std::runtime_error("ogg_stream_init failed");
  Bytes out;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    ogg_packet packet{};
    packet.packet = const_cast<unsigned char*>(packets[i].data.data());
    packet.bytes = static_cast<long>(packets[i].data.size());
    packet.b_o_s = i == 0;
    packet.e_o_s = end_of_stream && i + 1 == packets.size();
    packet.granulepos = packets[i].granule;
    packet.packetno = static_cast<std::int64_t>(i);
    ogg_stream_packetin(&stream, &packet);
    ogg_page page;
    // Flushing after every packet is what stops libogg from gathering several packets on a page.
    // It loops because a packet too large for one page's segment table comes out as several pages.
    // The page points into the stream's own buffers, so it is copied out before the next libogg
    // call.
    while (ogg_stream_flush(&stream, &page) != 0) {
      out.insert(out.end(), page.header, page.header + page.header_len);
      out.insert(out.end(), page.body, page.body + page.body_len);
    }
  }
  ogg_stream_clear(&stream);
  return out;
}

// Multi-byte fields are little-endian: a pre-skip of 312 (0x0138) becomes 0x38, 0x01. The two zero
// bytes after the sample rate are the output gain. No channel mapping table follows, whatever the
// family, so the packet is 19 bytes long.
Bytes opus_head_packet(std::uint8_t channels, std::uint16_t pre_skip, std::uint8_t version, std::uint8_t mapping_family) {
  Bytes head;
  put_text(head, "OpusHead");
  head.push_back(version);
  head.push_back(channels);
  head.push_back(static_cast<std::uint8_t>(pre_skip & 0xff));
  head.push_back(static_cast<std::uint8_t>(pre_skip >> 8));
  put_u32(head, 48000);
  head.push_back(0);
  head.push_back(0);
  head.push_back(mapping_family);
  return head;
}

Bytes opus_tags_packet(const std::string& vendor, const std::vector<std::string>& comments) {
  Bytes tags;
  put_text(tags, "OpusTags");
  put_u32(tags, static_cast<std::uint32_t>(vendor.size()));
  put_text(tags, vendor);
  put_u32(tags, static_cast<std::uint32_t>(comments.size()));
  for (const std::string& comment : comments) {
    put_u32(tags, static_cast<std::uint32_t>(comment.size()));
    put_text(tags, comment);
  }
  return tags;
}

Bytes opus_audio_packet(std::uint8_t channels, int frames) {
  int status = 0;
  OpusEncoder* encoder = opus_encoder_create(48000, channels, OPUS_APPLICATION_AUDIO, &status);
  if (status != OPUS_OK) throw std::runtime_error("opus_encoder_create failed");
  const std::vector<float> pcm = test_tone(static_cast<std::uint64_t>(frames), channels);
  unsigned char buffer[4000];
  const int length = opus_encode_float(encoder, pcm.data(), frames, buffer, sizeof buffer);
  // Released before the length is checked, so that a failed encode does not leak the encoder.
  opus_encoder_destroy(encoder);
  if (length < 1) throw std::runtime_error("opus_encode_float failed");
  return Bytes(buffer, buffer + length);
}

std::vector<float> test_tone(std::uint64_t frames, std::uint32_t channels, double seconds_offset) {
  std::vector<float> pcm(frames * channels);
  for (std::uint64_t f = 0; f < frames; ++f) {
    const double t = seconds_offset + static_cast<double>(f) / 48000.0;
    for (std::uint32_t c = 0; c < channels; ++c) {
      // The pitch is multiplied by t again in the phase, so the heard frequency climbs by 80 Hz
      // per second, not 40: channel 0 starts at 330 Hz and reaches 410 Hz after one second.
      const double pitch = 330.0 * (c + 1) + 40.0 * t;
      pcm[f * channels + c] = static_cast<float>(0.4 * std::sin(2.0 * std::numbers::pi * pitch * t));
    }
  }
  return pcm;
}

int best_alignment(const std::vector<float>& range, const std::vector<float>& reference, std::uint64_t first,
                   std::uint32_t channels) {
  int best = 0;
  double best_error = -1;
  for (int lag = -4; lag <= 4; ++lag) {
    // Keeps the unsigned start from wrapping below zero: with first = 2, lags -4 and -3 are
    // skipped.
    if (lag < 0 && first < static_cast<std::uint64_t>(-lag)) continue;
    const std::uint64_t start = (first + static_cast<std::uint64_t>(static_cast<std::int64_t>(lag))) * channels;
    if (start + range.size() > reference.size()) continue;
    double error = 0;
    for (std::size_t i = 0; i < range.size(); ++i) error += std::pow(range[i] - reference[start + i], 2);
    if (best_error < 0 || error < best_error) {
      best_error = error;
      best = lag;
    }
  }
  return best;
}

// Works in place and leaves everything but the checksum fields unchanged. Where no page begins it
// moves on one byte at a time to find the next capture pattern; a page whose declared size runs
// past the end stops the scan.
void fix_ogg_checksums(Bytes& bytes) {
  std::size_t at = 0;
  while (at + 27 <= bytes.size()) {
    if (std::memcmp(bytes.data() + at, "OggS", 4) != 0) {
      ++at;
      continue;
    }
    const std::size_t segments = bytes[at + 26];
    const std::size_t header = 27 + segments;
    if (at + header > bytes.size()) return;
    std::size_t body = 0;
    // The body length is the sum of the segment table: entries 255 and 10 mean 265 bytes.
    for (std::size_t s = 0; s < segments; ++s) body += bytes[at + 27 + s];
    if (at + header + body > bytes.size()) return;
    ogg_page page{};
    page.header = bytes.data() + at;
    page.header_len = static_cast<long>(header);
    page.body = bytes.data() + at + header;
    page.body_len = static_cast<long>(body);
    ogg_page_checksum_set(&page);
    at += header + body;
  }
}

}  // namespace nalvo::test
