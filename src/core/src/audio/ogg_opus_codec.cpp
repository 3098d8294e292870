#include "nalvo/audio/ogg_opus_codec.h"

#include <ogg/ogg.h>
#include <opus/opus.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

namespace nalvo {

namespace {

constexpr std::uint32_t kSampleRate = 48000;
constexpr int kMaxPacketFrames = 5760;  // 120 ms, the longest Opus packet
constexpr std::uint32_t kPacketFrames = 960;
constexpr std::size_t kMaxEncodedPacket = 4000;
constexpr std::uint32_t kMaxComments = 4096;
constexpr std::uint32_t kStreamSerial = 0x56534B31;  // "VSK1"
constexpr std::string_view kVendor = "Vesk Engine Opus 1.5.2";

struct OggSyncGuard {
  ogg_sync_state state{};
  bool initialised = false;
  OggSyncGuard() = default;
  OggSyncGuard(const OggSyncGuard&) = delete;
  OggSyncGuard& operator=(const OggSyncGuard&) = delete;
  ~OggSyncGuard() {
    if (initialised) ogg_sync_clear(&state);
  }
};

struct OggStreamGuard {
  ogg_stream_state state{};
  bool initialised = false;
  OggStreamGuard() = default;
  OggStreamGuard(const OggStreamGuard&) = delete;
  OggStreamGuard& operator=(const OggStreamGuard&) = delete;
  ~OggStreamGuard() {
    if (initialised) ogg_stream_clear(&state);
  }
  bool init(int serial) {
    if (ogg_stream_init(&state, serial) != 0) return false;
    initialised = true;
    return true;
  }
};

struct OpusEncoderDeleter {
  void operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }
};
struct OpusDecoderDeleter {
  void operator()(OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }
};
using OpusDecoderPtr = std::unique_ptr<OpusDecoder, OpusDecoderDeleter>;

void set_error(std::string* error, std::string_view message) {
  if (error != nullptr) *error = message;
}

std::uint32_t read_u32_le(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Hands the whole payload to libogg in one piece.
bool feed_sync(OggSyncGuard& sync, std::span<const std::uint8_t> bytes) {
  if (ogg_sync_init(&sync.state) != 0) return false;
  sync.initialised = true;
  const auto size = static_cast<long>(bytes.size());
  char* buffer = ogg_sync_buffer(&sync.state, size);
  if (buffer == nullptr) return false;
  std::memcpy(buffer, bytes.data(), bytes.size());
  return ogg_sync_wrote(&sync.state, size) == 0;
}

// The outcome of a header parse: fine, failed with a message, or failed without one.
struct ParseResult {
  bool ok = true;
  std::optional<std::string_view> message;
  static ParseResult fail(std::string_view text) { return {false, text}; }
  static ParseResult fail_silently() { return {false, std::nullopt}; }
};

ParseResult parse_opus_head(const ogg_packet& packet, OggOpusInfo& info) {
  if (packet.bytes < 19 || std::memcmp(packet.packet, "OpusHead", 8) != 0) {
    return ParseResult::fail("missing or truncated OpusHead packet");
  }
  const unsigned char* p = packet.packet;
  if (p[8] != 1 || (p[9] != 1 && p[9] != 2) || p[18] != 0) {
    return ParseResult::fail("unsupported OpusHead version, channels, or mapping family");
  }
  info.channels = p[9];
  info.pre_skip_frames = static_cast<std::uint32_t>(p[10]) | (static_cast<std::uint32_t>(p[11]) << 8);
  info.output_gain_q8 = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[16] | (p[17] << 8)));
  info.channel_mapping_family = p[18];
  info.sample_rate = kSampleRate;
  return {};
}

// Leading decimal digits; 0 when there are none or they overflow.
std::uint64_t leading_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc{} ? value : 0;
}

ParseResult parse_opus_tags(const ogg_packet& packet, OggOpusInfo& info) {
  if (packet.bytes < 16 || std::memcmp(packet.packet, "OpusTags", 8) != 0) {
    return ParseResult::fail("missing or truncated OpusTags packet");
  }
  const unsigned char* p = packet.packet;
  const auto size = static_cast<std::uint64_t>(packet.bytes);
  const std::uint64_t vendor_length = read_u32_le(p + 8);
  if (vendor_length > size - 12) return ParseResult::fail("invalid OpusTags vendor length");
  info.vendor.assign(reinterpret_cast<const char*>(p + 12), vendor_length);
  std::uint64_t at = 12 + vendor_length;
  if (size - at < 4) return ParseResult::fail("truncated OpusTags comment count");
  const std::uint32_t count = read_u32_le(p + at);
  at += 4;
  if (count > kMaxComments) return ParseResult::fail("excessive OpusTags comment count");
  for (std::uint32_t i = 0; i < count; ++i) {
    if (size - at < 4) return ParseResult::fail_silently();
    const std::uint64_t length = read_u32_le(p + at);
    at += 4;
    if (length > size - at) return ParseResult::fail_silently();
    const std::string_view comment(reinterpret_cast<const char*>(p + at), length);
    at += length;
    if (comment.starts_with("LOOPSTART=")) {
      info.loop_start_frame = leading_number(comment.substr(10));
    } else if (comment.starts_with("LOOPEND=")) {
      info.loop_end_frame = leading_number(comment.substr(8));
    }
  }
  info.has_loop = info.loop_start_frame < info.loop_end_frame;
  return {};
}

// Decoded PCM gathered by the whole decode. Frames past `keep_limit` are decoded (to report
// the same failures) but not kept, so a stream cannot make us hold more than it declares.
struct WholeDecode {
  OpusDecoderPtr decoder;
  std::vector<float> scratch;
  std::vector<float> samples;
  std::uint64_t decoded_frames = 0;
  std::uint64_t keep_limit = 0;
  bool any_packet = false;
};

// The page walk shared by inspect and the whole decode. `decode` is null for inspect.
bool walk_pages(std::span<const std::uint8_t> bytes, OggOpusInfo& info, std::string* error, WholeDecode* decode,
                std::uint64_t* packet_frames_total = nullptr) {
  info = OggOpusInfo{};
  if (bytes.empty() || bytes.size() > static_cast<std::uint64_t>(std::numeric_limits<long>::max())) {
    set_error(error, "empty or oversized Ogg Opus payload");
    return false;
  }
  OggSyncGuard sync;
  if (!feed_sync(sync, bytes)) return false;
  OggStreamGuard stream;

  std::uint64_t page_offset = 0;
  std::uint64_t packet_number = 0;
  bool head_parsed = false, tags_parsed = false, end_seen = false;
  std::int64_t final_granule = -1;
  std::uint64_t total_duration = 0;
  std::int64_t shared_duration = -1;
  bool durations_vary = false;

  ogg_page page;
  for (;;) {
    const int result = ogg_sync_pageout(&sync.state, &page);
    if (result == 0) break;
    if (result < 0) {
      set_error(error, "Ogg checksum or synchronization failure");
      return false;
    }
    if (!stream.initialised) {
      if (!stream.init(ogg_page_serialno(&page))) return false;
    } else if (ogg_page_serialno(&page) != stream.state.serialno) {
      set_error(error, "chained Ogg streams are not supported");
      return false;
    }
    if (ogg_stream_pagein(&stream.state, &page) != 0) return false;

    ++info.ogg_page_count;
    const std::int64_t granule = ogg_page_granulepos(&page);
    if (granule >= 0) {
      info.seek_index.push_back({page_offset, static_cast<std::uint64_t>(granule)});
    }
    page_offset += static_cast<std::uint64_t>(page.header_len) + static_cast<std::uint64_t>(page.body_len);
    if (ogg_page_eos(&page) != 0) {
      end_seen = true;
      final_granule = granule;
    }

    ogg_packet packet;
    for (;;) {
      const int got = ogg_stream_packetout(&stream.state, &packet);
      if (got == 0) break;
      if (got != 1) continue;  // a hole in the data
      const std::uint64_t number = packet_number++;
      if (number == 0 || number == 1) {
        const ParseResult parsed = number == 0 ? parse_opus_head(packet, info) : parse_opus_tags(packet, info);
        if (!parsed.ok) {
          if (parsed.message) set_error(error, *parsed.message);
          return false;
        }
        (number == 0 ? head_parsed : tags_parsed) = true;
        continue;
      }
      const int duration = opus_packet_get_nb_samples(packet.packet, static_cast<opus_int32>(packet.bytes), kSampleRate);
      if (duration < 1) {
        set_error(error, "invalid Opus audio packet duration");
        return false;
      }
      total_duration += static_cast<std::uint64_t>(duration);
      if (shared_duration < 0) {
        shared_duration = duration;
      } else if (shared_duration != duration) {
        durations_vary = true;
      }
      if (decode != nullptr) {
        if (!decode->decoder) {
          int status = OPUS_OK;
          decode->decoder.reset(opus_decoder_create(kSampleRate, static_cast<int>(info.channels), &status));
          if (status != OPUS_OK || !decode->decoder) {
            set_error(error, "invalid Opus audio packet");
            return false;
          }
          decode->scratch.assign(static_cast<std::size_t>(kMaxPacketFrames) * info.channels, 0.0f);
        }
        const int frames = opus_decode_float(decode->decoder.get(), packet.packet, static_cast<opus_int32>(packet.bytes),
                                             decode->scratch.data(), kMaxPacketFrames, 0);
        if (frames < 0) {
          set_error(error, "invalid Opus audio packet");
          return false;
        }
        decode->any_packet = true;
        // Keep decoded frames [pre-skip, keep limit): the audible ones.
        const std::uint64_t begin = std::max<std::uint64_t>(decode->decoded_frames, info.pre_skip_frames);
        const std::uint64_t end =
            std::min<std::uint64_t>(decode->decoded_frames + static_cast<std::uint64_t>(frames), decode->keep_limit);
        if (begin < end) {
          const auto first = decode->scratch.begin() +
                             static_cast<std::ptrdiff_t>((begin - decode->decoded_frames) * info.channels);
          decode->samples.insert(decode->samples.end(), first, first + static_cast<std::ptrdiff_t>((end - begin) * info.channels));
        }
        decode->decoded_frames += static_cast<std::uint64_t>(frames);
      }
    }
  }

  if (!head_parsed || !tags_parsed || !end_seen || final_granule < 0 ||
      static_cast<std::uint64_t>(final_granule) < info.pre_skip_frames) {
    set_error(error, "incomplete Ogg Opus stream");
    return false;
  }
  info.final_granule_position = static_cast<std::uint64_t>(final_granule);
  if (packet_frames_total != nullptr) *packet_frames_total = total_duration;
  if (durations_vary) {
    info.packet_duration_frames = 0;
  } else if (shared_duration > 0) {
    info.packet_duration_frames = static_cast<std::uint32_t>(shared_duration);
  }
  if (total_duration > info.final_granule_position) {
    info.end_trim_frames = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(total_duration - info.final_granule_position, std::numeric_limits<std::uint32_t>::max()));
  }
  info.frame_count = info.final_granule_position - info.pre_skip_frames;
  if (info.frame_count == 0 || (info.has_loop && info.loop_end_frame > info.frame_count)) {
    set_error(error, "invalid Ogg Opus duration or loop range");
    return false;
  }
  return true;
}

// Submits one packet and appends every page libogg then yields (flushed or as it emits them).
bool write_packet(OggStreamGuard& stream, std::vector<std::uint8_t>& out, const unsigned char* data, std::size_t size,
                  bool begin, bool end, std::int64_t granule, std::int64_t number, bool flush) {
  ogg_packet packet{};
  packet.packet = const_cast<unsigned char*>(data);
  packet.bytes = static_cast<long>(size);
  packet.b_o_s = begin ? 1 : 0;
  packet.e_o_s = end ? 1 : 0;
  packet.granulepos = granule;
  packet.packetno = number;
  if (ogg_stream_packetin(&stream.state, &packet) != 0) return false;
  ogg_page page;
  while ((flush ? ogg_stream_flush(&stream.state, &page) : ogg_stream_pageout(&stream.state, &page)) != 0) {
    if (page.header_len < 0 || page.body_len < 0) return false;
    out.insert(out.end(), page.header, page.header + page.header_len);
    out.insert(out.end(), page.body, page.body + page.body_len);
  }
  return true;
}

void put_u16(std::vector<unsigned char>& out, std::uint32_t value) {
  out.push_back(static_cast<unsigned char>(value & 0xff));
  out.push_back(static_cast<unsigned char>((value >> 8) & 0xff));
}

void put_u32(std::vector<unsigned char>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>((value >> (8 * i)) & 0xff));
}

void put_text(std::vector<unsigned char>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

bool DecodedAudioClip::audio_sample_at(std::uint64_t frame, std::int32_t channel, float& out) const {
  out = 0.0f;
  // frame < size / channels without a division on the real-time path: the first test bounds
  // frame so that the product cannot overflow.
  if (channel < 0 || static_cast<std::uint32_t>(channel) >= channels || frame >= samples.size() ||
      (frame + 1) * channels > samples.size()) {
    return false;
  }
  out = samples[frame * channels + static_cast<std::uint32_t>(channel)];
  return true;
}

std::uint64_t AudioSampleSource::audio_read_frames(std::uint64_t first_frame, std::uint64_t frame_count,
                                                  std::span<float> out) const {
  const std::uint32_t channels = audio_channels();
  if (channels == 0) return 0;
  frame_count = std::min<std::uint64_t>(frame_count, out.size() / channels);
  for (std::uint64_t f = 0; f < frame_count; ++f) {
    for (std::uint32_t c = 0; c < channels; ++c) {
      if (!audio_sample_at(first_frame + f, static_cast<std::int32_t>(c), out[f * channels + c])) return f;
    }
  }
  return frame_count;
}

std::uint64_t DecodedAudioClip::audio_read_frames(std::uint64_t first_frame, std::uint64_t frame_count,
                                                  std::span<float> out) const {
  if (channels == 0) return 0;
  const std::uint64_t available = samples.size() / channels;
  if (first_frame >= available) return 0;
  frame_count = std::min({frame_count, available - first_frame, static_cast<std::uint64_t>(out.size() / channels)});
  std::memcpy(out.data(), samples.data() + first_frame * channels, frame_count * channels * sizeof(float));
  return frame_count;
}

bool is_ogg_opus(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 36 || std::memcmp(bytes.data(), "OggS", 4) != 0) return false;
  const std::string_view head(reinterpret_cast<const char*>(bytes.data()), std::min<std::size_t>(bytes.size(), 512));
  return head.find("OpusHead") != std::string_view::npos;
}

bool inspect_ogg_opus(std::span<const std::uint8_t> bytes, OggOpusInfo& info, std::string* error) {
  if (!walk_pages(bytes, info, error, nullptr)) return false;
  const std::uint64_t micros = info.frame_count * 1000000 / kSampleRate;
  if (micros != 0) {
    const unsigned __int128 bits = static_cast<unsigned __int128>(bytes.size()) * 8000000u;
    info.measured_bitrate =
        static_cast<std::uint32_t>(std::min<unsigned __int128>(bits / micros, std::numeric_limits<std::uint32_t>::max()));
  }
  return true;
}

std::shared_ptr<DecodedAudioClip> decode_ogg_opus(std::span<const std::uint8_t> bytes, OggOpusInfo* info,
                                                  std::string* error) {
  // The cheap walk first: it learns how many frames the stream declares, so the decode keeps
  // no more than that whatever its packets expand to. When it fails, the decoding walk still
  // runs, keeping nothing, so that a broken packet met earlier is the failure reported.
  OggOpusInfo facts;
  std::uint64_t packet_frames = 0;
  const bool inspected = walk_pages(bytes, facts, nullptr, nullptr, &packet_frames);
  WholeDecode decode;
  decode.keep_limit = inspected ? facts.pre_skip_frames + facts.frame_count : 0;
  // The packets' own durations bound the reservation, never the declared granule alone.
  if (inspected) decode.samples.reserve(std::min(decode.keep_limit, packet_frames) * facts.channels);
  OggOpusInfo walked;
  if (!walk_pages(bytes, walked, error, &decode)) return nullptr;
  if (!decode.any_packet) return nullptr;
  if (decode.decoded_frames < static_cast<std::uint64_t>(walked.pre_skip_frames) + walked.frame_count) {
    set_error(error, "decoded Opus samples do not cover the declared granule range");
    return nullptr;
  }
  auto clip = std::make_shared<DecodedAudioClip>();
  clip->sample_rate = kSampleRate;
  clip->channels = walked.channels;
  decode.samples.resize(walked.frame_count * walked.channels);
  clip->samples = std::move(decode.samples);
  clip->has_loop = walked.has_loop;
  clip->loop_start_frame = walked.loop_start_frame;
  clip->loop_end_frame = walked.loop_end_frame;
  if (info != nullptr) *info = std::move(walked);
  return clip;
}

std::vector<float> decode_ogg_opus_range(std::span<const std::uint8_t> bytes, const OggOpusInfo& info,
                                         std::uint64_t first_frame, std::uint64_t frame_count, std::string* error) {
  if (info.seek_index.empty()) {
    set_error(error, "Ogg Opus artifact has no seek-page index");
    return {};
  }
  const std::uint64_t back = std::uint64_t{info.seek_preroll_frames};
  const std::uint64_t start = first_frame + info.pre_skip_frames;
  const std::uint64_t target = start > back ? start - back : 0;
  const auto point = std::find_if(info.seek_index.begin(), info.seek_index.end(),
                                  [&](const AudioArtifactSeekPoint& p) { return p.granule_position > target; });
  if (point == info.seek_index.end() || point->byte_offset >= bytes.size()) {
    set_error(error, "Ogg Opus seek-page index does not cover requested frame");
    return {};
  }
  const std::uint64_t slice_start = point == info.seek_index.begin() ? 0 : std::prev(point)->granule_position;
  return decode_ogg_opus_page_slice(bytes.subspan(point->byte_offset), info, slice_start, first_frame, frame_count, error);
}

std::vector<float> decode_ogg_opus_page_slice(std::span<const std::uint8_t> bytes, const OggOpusInfo& info,
                                              std::uint64_t slice_start_granule, std::uint64_t first_frame,
                                              std::uint64_t frame_count, std::string* error) {
  if ((info.channels != 1 && info.channels != 2) || frame_count == 0 || first_frame >= info.frame_count) {
    set_error(error, "invalid Ogg Opus decode range");
    return {};
  }
  const std::uint64_t start = first_frame + info.pre_skip_frames;
  if (start < slice_start_granule || bytes.empty()) {
    set_error(error, "Ogg Opus page slice begins after the requested frame");
    return {};
  }
  const std::uint32_t channels = info.channels;
  int status = OPUS_OK;
  OpusDecoderPtr decoder(opus_decoder_create(kSampleRate, static_cast<int>(channels), &status));
  if (status != OPUS_OK || !decoder) {
    set_error(error, "create Opus range decoder failed");
    return {};
  }
  const std::uint64_t wanted = std::min(info.frame_count - first_frame, frame_count);
  const std::uint64_t skip = start - slice_start_granule;
  const std::uint64_t needed = skip + wanted;
  // Only the frames from `skip` on are kept; the reservation is capped because `needed`
  // comes from stream facts, and the vector grows with what the pages really decode to.
  std::vector<float> out;
  out.reserve(std::min<std::uint64_t>(wanted + kMaxPacketFrames, std::uint64_t{1} << 20) * channels);
  std::vector<float> scratch(static_cast<std::size_t>(kMaxPacketFrames) * channels);

  OggSyncGuard sync;
  if (bytes.size() > static_cast<std::uint64_t>(std::numeric_limits<long>::max()) || !feed_sync(sync, bytes)) return {};
  OggStreamGuard stream;
  std::uint64_t decoded = 0;
  bool any_audio = false;
  ogg_page page;
  while (decoded < needed) {
    const int result = ogg_sync_pageout(&sync.state, &page);
    if (result == 0) break;
    if (result < 0) {
      set_error(error, "Ogg page slice checksum or synchronization failure");
      return {};
    }
    if (!stream.initialised) {
      if (ogg_page_continued(&page) != 0 || !stream.init(ogg_page_serialno(&page))) {
        set_error(error, "Ogg page slice does not begin at a packet boundary");
        return {};
      }
    } else if (ogg_page_serialno(&page) != stream.state.serialno) {
      return {};
    }
    if (ogg_stream_pagein(&stream.state, &page) != 0) return {};
    ogg_packet packet;
    while (decoded < needed) {
      const int got = ogg_stream_packetout(&stream.state, &packet);
      if (got == 0) break;
      if (got != 1) continue;
      if (packet.bytes >= 8 && (std::memcmp(packet.packet, "OpusHead", 8) == 0 ||
                                std::memcmp(packet.packet, "OpusTags", 8) == 0)) {
        continue;
      }
      const int frames = opus_decode_float(decoder.get(), packet.packet, static_cast<opus_int32>(packet.bytes),
                                           scratch.data(), kMaxPacketFrames, 0);
      if (frames < 0) {
        set_error(error, "Opus page-slice packet decode failed");
        return {};
      }
      any_audio = true;
      const std::uint64_t end = decoded + static_cast<std::uint64_t>(frames);
      const std::uint64_t from = std::max(decoded, skip);
      const std::uint64_t to = std::min(end, needed);
      if (from < to) {
        const auto first = scratch.begin() + static_cast<std::ptrdiff_t>((from - decoded) * channels);
        out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>((to - from) * channels));
      }
      decoded = end;
    }
  }
  if (!any_audio) {
    set_error(error, "Ogg page slice contains no audio packets");
    return {};
  }
  if (decoded < needed) {
    set_error(error, "decoded Opus range does not cover requested audible frames");
    return {};
  }
  return out;
}

std::vector<std::uint8_t> encode_ogg_opus(const DecodedAudioClip& clip, const OggOpusEncodeSettings& settings,
                                          OggOpusInfo* info, std::string* error, std::stop_token stop) {
  const std::uint32_t channels = clip.channels;
  if (clip.sample_rate != kSampleRate || (channels != 1 && channels != 2) || clip.samples.empty() ||
      clip.samples.size() % channels != 0 || settings.packet_frames != kPacketFrames || settings.complexity > 10) {
    set_error(error, "Opus input must be non-empty 48 kHz mono/stereo with 20 ms packets");
    return {};
  }
  const std::uint64_t frames = clip.samples.size() / channels;
  if (settings.has_loop && !(settings.loop_start_frame < settings.loop_end_frame && settings.loop_end_frame <= frames)) {
    set_error(error, "invalid audio loop range");
    return {};
  }

  int status = OPUS_OK;
  std::unique_ptr<OpusEncoder, OpusEncoderDeleter> encoder(
      opus_encoder_create(kSampleRate, static_cast<int>(channels), OPUS_APPLICATION_AUDIO, &status));
  if (status != OPUS_OK || !encoder) {
    set_error(error, "could not create Opus encoder");
    return {};
  }
  const std::uint64_t bitrate = std::uint64_t{settings.bitrate_per_channel} * channels;
  OpusEncoder* e = encoder.get();
  if (bitrate > static_cast<std::uint64_t>(std::numeric_limits<opus_int32>::max()) ||
      opus_encoder_ctl(e, OPUS_SET_BITRATE(static_cast<opus_int32>(bitrate))) != OPUS_OK ||
      opus_encoder_ctl(e, OPUS_SET_VBR(settings.vbr ? 1 : 0)) != OPUS_OK ||
      opus_encoder_ctl(e, OPUS_SET_COMPLEXITY(static_cast<opus_int32>(settings.complexity))) != OPUS_OK ||
      opus_encoder_ctl(e, OPUS_SET_DTX(0)) != OPUS_OK || opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(0)) != OPUS_OK ||
      opus_encoder_ctl(e, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC)) != OPUS_OK) {
    set_error(error, "could not configure Opus encoder");
    return {};
  }
  opus_int32 lookahead = -1;
  if (opus_encoder_ctl(e, OPUS_GET_LOOKAHEAD(&lookahead)) != OPUS_OK || lookahead < 0) {
    set_error(error, "could not query Opus encoder lookahead");
    return {};
  }

  OggStreamGuard stream;
  if (!stream.init(static_cast<int>(kStreamSerial))) return {};
  std::vector<std::uint8_t> out;

  std::vector<unsigned char> head;
  put_text(head, "OpusHead");
  head.push_back(1);
  head.push_back(static_cast<unsigned char>(channels));
  put_u16(head, static_cast<std::uint32_t>(lookahead));
  put_u32(head, kSampleRate);
  put_u16(head, 0);
  head.push_back(0);
  std::vector<unsigned char> tags;
  put_text(tags, "OpusTags");
  put_u32(tags, static_cast<std::uint32_t>(kVendor.size()));
  put_text(tags, kVendor);
  if (settings.has_loop) {
    const std::string start = "LOOPSTART=" + std::to_string(settings.loop_start_frame);
    const std::string end = "LOOPEND=" + std::to_string(settings.loop_end_frame);
    put_u32(tags, 2);
    put_u32(tags, static_cast<std::uint32_t>(start.size()));
    put_text(tags, start);
    put_u32(tags, static_cast<std::uint32_t>(end.size()));
    put_text(tags, end);
  } else {
    put_u32(tags, 0);
  }
  if (!write_packet(stream, out, head.data(), head.size(), true, false, 0, 0, true) ||
      !write_packet(stream, out, tags.data(), tags.size(), false, false, 0, 1, true)) {
    set_error(error, "could not write Ogg Opus headers");
    return {};
  }

  const std::uint64_t total = frames + static_cast<std::uint64_t>(lookahead);
  const std::uint64_t packets = (total + kPacketFrames - 1) / kPacketFrames;
  std::vector<float> pcm(std::size_t{kPacketFrames} * channels);
  std::vector<unsigned char> packet(kMaxEncodedPacket);
  for (std::uint64_t i = 0; i < packets; ++i) {
    if (stop.stop_requested()) {
      set_error(error, "cancelled");
      return {};
    }
    std::fill(pcm.begin(), pcm.end(), 0.0f);
    const std::uint64_t first = i * kPacketFrames;
    const std::uint64_t available = first < frames ? std::min<std::uint64_t>(kPacketFrames, frames - first) : 0;
    for (std::uint64_t s = 0; s < available * channels; ++s) {
      pcm[s] = std::clamp(clip.samples[first * channels + s], -1.0f, 1.0f);
    }
    const opus_int32 length = opus_encode_float(e, pcm.data(), static_cast<int>(kPacketFrames), packet.data(),
                                                static_cast<opus_int32>(packet.size()));
    if (length < 1) {
      set_error(error, "Opus packet encoding failed");
      return {};
    }
    const bool last = i + 1 == packets;
    const auto granule = static_cast<std::int64_t>(last ? total : kPacketFrames * (i + 1));
    const bool flush = last || (i + 1) % 4 == 0;
    if (!write_packet(stream, out, packet.data(), static_cast<std::size_t>(length), false, last, granule,
                      static_cast<std::int64_t>(i + 2), flush)) {
      set_error(error, "could not write Ogg Opus packet");
      return {};
    }
  }

  OggOpusInfo produced;
  if (!inspect_ogg_opus(out, produced, error)) return {};
  produced.vbr = settings.vbr;
  produced.target_bitrate = static_cast<std::uint32_t>(std::min<std::uint64_t>(bitrate, std::numeric_limits<std::uint32_t>::max()));
  produced.end_trim_frames = static_cast<std::uint32_t>(kPacketFrames * packets - static_cast<std::uint64_t>(lookahead) - frames);
  if (info != nullptr) *info = std::move(produced);
  return out;
}

}  // namespace nalvo
