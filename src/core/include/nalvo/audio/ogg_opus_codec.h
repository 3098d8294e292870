#pragma once

// Sounds as Ogg Opus streams: 48 kHz, mono or stereo, channel mapping family 0, one logical
// stream with the OpusHead and OpusTags header packets. libopus codes the packets and libogg
// frames the pages; this layer sniffs, inspects, decodes (whole, by frame range or from a run
// of pages) and encodes such streams, and defines the sample-source interface the mixer reads.
//
// No function here throws for bad input: failures return false, an empty vector or null and,
// when the caller passes an error text, store a fixed English message there. A few library
// set-up failures store no message.

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "nalvo/audio/audio_seek_point.h"

namespace nalvo {

// Something the mixer reads samples from. Shared between threads as a pointer to const; every
// operation must be safe on the real-time audio thread.
class AudioSampleSource {
 public:
  virtual ~AudioSampleSource() = default;
  virtual std::uint32_t audio_sample_rate() const = 0;
  virtual std::uint32_t audio_channels() const = 0;
  virtual std::uint64_t audio_frame_count() const = 0;
  virtual bool audio_has_loop() const = 0;
  virtual std::uint64_t audio_loop_start_frame() const = 0;
  virtual std::uint64_t audio_loop_end_frame() const = 0;  // exclusive
  // True with the sample in `out`; false with `out` = 0 when the sample is not available.
  virtual bool audio_sample_at(std::uint64_t frame, std::int32_t channel, float& out) const = 0;
  // A hint that these frames will be read soon.
  virtual void request_audio_frames(std::uint64_t /*first_frame*/, std::uint64_t /*frame_count*/,
                                    bool /*urgent*/) const {}
  // Copies up to frame_count whole frames, interleaved, from first_frame into out (room for
  // frame_count * audio_channels() samples) and returns how many leading frames were
  // available. The real-time reader of a block: one call instead of a call per sample.
  virtual std::uint64_t audio_read_frames(std::uint64_t first_frame, std::uint64_t frame_count,
                                          std::span<float> out) const;
};

// A whole sound in memory: interleaved frames with the pre-skip and end trim removed.
struct DecodedAudioClip final : AudioSampleSource {
  std::uint32_t sample_rate = 48000;
  std::uint32_t channels = 1;
  std::vector<float> samples;
  bool has_loop = false;
  std::uint64_t loop_start_frame = 0;
  std::uint64_t loop_end_frame = 0;  // exclusive

  std::uint32_t audio_sample_rate() const override { return sample_rate; }
  std::uint32_t audio_channels() const override { return channels; }
  std::uint64_t audio_frame_count() const override { return channels < 1 ? 0 : samples.size() / channels; }
  bool audio_has_loop() const override { return has_loop; }
  std::uint64_t audio_loop_start_frame() const override { return loop_start_frame; }
  std::uint64_t audio_loop_end_frame() const override { return loop_end_frame; }
  bool audio_sample_at(std::uint64_t frame, std::int32_t channel, float& out) const override;
  std::uint64_t audio_read_frames(std::uint64_t first_frame, std::uint64_t frame_count,
                                  std::span<float> out) const override;
};

// The facts of one stream. Every operation that fills it resets it to these values first.
struct OggOpusInfo {
  std::uint32_t sample_rate = 48000;
  std::uint32_t channels = 0;
  std::uint64_t frame_count = 0;               // final granule minus pre-skip
  std::uint32_t packet_duration_frames = 960;  // 0 when the audio packets differ
  std::uint32_t target_bitrate = 0;            // asked of the encoder (encode only)
  std::uint32_t measured_bitrate = 0;          // over the audible duration (inspect only)
  std::uint32_t pre_skip_frames = 0;
  std::uint32_t end_trim_frames = 0;
  std::uint32_t seek_preroll_frames = 3840;  // 80 ms of decoder warm-up before a seek target
  std::uint32_t ogg_page_count = 0;
  std::uint64_t final_granule_position = 0;
  std::int32_t output_gain_q8 = 0;
  std::uint8_t channel_mapping_family = 0;
  std::string vendor;
  bool vbr = true;
  bool has_loop = false;
  std::uint64_t loop_start_frame = 0;
  std::uint64_t loop_end_frame = 0;  // exclusive
  std::vector<AudioArtifactSeekPoint> seek_index;
};

struct OggOpusEncodeSettings {
  std::uint32_t bitrate_per_channel = 64000;  // bits per second per channel
  std::uint32_t packet_frames = 960;          // must be 960 (20 ms)
  std::uint32_t complexity = 10;              // 0 to 10
  bool vbr = true;
  bool has_loop = false;
  std::uint64_t loop_start_frame = 0;
  std::uint64_t loop_end_frame = 0;  // exclusive
};

// At least 36 bytes, "OggS" first, and "OpusHead" within the first 512 bytes.
bool is_ogg_opus(std::span<const std::uint8_t> bytes);

// Walks every page and packet without decoding audio. On failure `info` holds what was read.
bool inspect_ogg_opus(std::span<const std::uint8_t> bytes, OggOpusInfo& info, std::string* error = nullptr);

// The whole stream; `info` receives the stream's facts on success only.
std::shared_ptr<DecodedAudioClip> decode_ogg_opus(std::span<const std::uint8_t> bytes, OggOpusInfo* info = nullptr,
                                                  std::string* error = nullptr);

// Audible frames [first_frame, first_frame + frame_count) clipped to the end, interleaved.
// `bytes` is the whole payload and `info` must hold its seek index.
std::vector<float> decode_ogg_opus_range(std::span<const std::uint8_t> bytes, const OggOpusInfo& info,
                                         std::uint64_t first_frame, std::uint64_t frame_count,
                                         std::string* error = nullptr);

// The same from a run of whole pages that starts at a packet boundary. `slice_start_granule`
// is the granule position of the page before the run (0 for the stream's first page).
std::vector<float> decode_ogg_opus_page_slice(std::span<const std::uint8_t> bytes, const OggOpusInfo& info,
                                              std::uint64_t slice_start_granule, std::uint64_t first_frame,
                                              std::uint64_t frame_count, std::string* error = nullptr);

// Encodes a 48 kHz mono or stereo clip in 20 ms packets. The stop token cancels between
// packets. `info`, when given, receives the facts of the produced stream.
std::vector<std::uint8_t> encode_ogg_opus(const DecodedAudioClip& clip, const OggOpusEncodeSettings& settings,
                                          OggOpusInfo* info = nullptr, std::string* error = nullptr,
                                          std::stop_token stop = {});

}  // namespace nalvo
