// The Ogg Opus codec on streams of known shape: sniffing, header and comment parsing, the
// stream checks with their messages, encoding with its packet and granule layout, and range
// and page-slice decoding against the whole decode.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stop_token>

#include "nalvo/audio/ogg_opus_codec.h"
#include "ogg_stream_builder.h"

namespace nalvo {
namespace {

using test::Bytes;
using test::OggTestPacket;

std::string message_of(std::span<const std::uint8_t> bytes) {
  OggOpusInfo info;
  std::string error;
  EXPECT_FALSE(inspect_ogg_opus(bytes, info, &error));
  return error;
}

// A valid mono stream of `packets` 20 ms packets with the given pre-skip and comments.
Bytes small_stream(int packets, std::uint16_t pre_skip, const std::vector<std::string>& comments = {},
                   std::int64_t final_granule = -1) {
  std::vector<OggTestPacket> list{{test::opus_head_packet(1, pre_skip), 0}, {test::opus_tags_packet("t", comments), 0}};
  for (int i = 0; i < packets; ++i) list.push_back({test::opus_audio_packet(1, 960), 960 * (i + 1)});
  if (final_granule >= 0) list.back().granule = final_granule;
  return test::build_ogg_stream(list);
}

DecodedAudioClip tone_clip(std::uint64_t frames, std::uint32_t channels) {
  DecodedAudioClip clip;
  clip.channels = channels;
  clip.samples = test::test_tone(frames, channels);
  return clip;
}

TEST(OggOpusSniff, NeedsTheMagicAndTheHeadWithinFirst512Bytes) {
  struct Case {
    std::size_t size;
    std::size_t head_at;  // SIZE_MAX: no OpusHead
    bool expected;
  };
  const Case cases[] = {{35, 4, false}, {36, 4, true}, {600, 504, true}, {600, 505, false}, {600, SIZE_MAX, false}};
  for (const Case& c : cases) {
    Bytes bytes(c.size, 0);
    std::copy_n("OggS", 4, bytes.begin());
    if (c.head_at != SIZE_MAX && c.head_at + 8 <= c.size) std::copy_n("OpusHead", 8, bytes.begin() + c.head_at);
    EXPECT_EQ(is_ogg_opus(bytes), c.expected) << c.size << " " << c.head_at;
  }
  Bytes no_magic = small_stream(1, 312);
  no_magic[0] = 'X';
  EXPECT_FALSE(is_ogg_opus(no_magic));
  EXPECT_TRUE(is_ogg_opus(small_stream(1, 312)));
}

TEST(OggOpusInspect, RefusesBadHeadersWithTheirMessages) {
  const Bytes audio = test::opus_audio_packet(1, 960);
  const Bytes tags = test::opus_tags_packet("v", {});
  Bytes vendor_too_long = tags;
  vendor_too_long[8] = 200;
  Bytes no_count = test::opus_tags_packet("vendor", {});
  no_count.resize(no_count.size() - 4);
  Bytes truncated_comment = test::opus_tags_packet("v", {"LOOPSTART=1"});
  truncated_comment.resize(truncated_comment.size() - 3);
  Bytes short_head = test::opus_head_packet(1, 0);
  short_head.resize(18);
  struct Case {
    const char* name;
    Bytes head;
    Bytes tags;
    std::string message;
  };
  const Case cases[] = {
      {"version 0", test::opus_head_packet(1, 0, 0), tags, "unsupported OpusHead version, channels, or mapping family"},
      {"3 channels", test::opus_head_packet(3, 0), tags, "unsupported OpusHead version, channels, or mapping family"},
      {"family 1", test::opus_head_packet(2, 0, 1, 1), tags, "unsupported OpusHead version, channels, or mapping family"},
      {"short head", short_head, tags, "missing or truncated OpusHead packet"},
      {"tags first", tags, tags, "missing or truncated OpusHead packet"},
      {"head twice", test::opus_head_packet(1, 0), test::opus_head_packet(1, 0), "missing or truncated OpusTags packet"},
      {"vendor length", test::opus_head_packet(1, 0), vendor_too_long, "invalid OpusTags vendor length"},
      {"no comment count", test::opus_head_packet(1, 0), no_count, "truncated OpusTags comment count"},
      {"4097 comments", test::opus_head_packet(1, 0), test::opus_tags_packet("v", std::vector<std::string>(4097, "a=b")),
       "excessive OpusTags comment count"},
      // A truncated comment fails without a message.
      {"truncated comment", test::opus_head_packet(1, 0), truncated_comment, "untouched"},
  };
  for (const Case& c : cases) {
    const Bytes stream = test::build_ogg_stream({{c.head, 0}, {c.tags, 0}, {audio, 960}});
    OggOpusInfo info;
    std::string error = "untouched";
    EXPECT_FALSE(inspect_ogg_opus(stream, info, &error)) << c.name;
    EXPECT_EQ(error, c.message) << c.name;
    EXPECT_EQ(decode_ogg_opus(stream), nullptr) << c.name;
  }
  OggOpusInfo info;
  EXPECT_TRUE(inspect_ogg_opus(small_stream(1, 0, std::vector<std::string>(4096, "a=b")), info));
}

TEST(OggOpusInspect, ReadsLoopComments) {
  struct Case {
    std::vector<std::string> comments;
    bool has_loop;
    std::uint64_t start, end;
  };
  const Case cases[] = {
      {{"LOOPSTART=100", "LOOPEND=900"}, true, 100, 900},
      {{"LOOPSTART=100", "LOOPEND=100"}, false, 100, 100},
      {{"LOOPSTART=10", "LOOPEND=abc"}, false, 10, 0},
      {{"LOOPEND=300x", "loopstart=5", "TITLE=x"}, true, 0, 300},
      {{"LOOPSTART=99999999999999999999999", "LOOPEND=5"}, true, 0, 5},
  };
  for (const Case& c : cases) {
    OggOpusInfo info;
    ASSERT_TRUE(inspect_ogg_opus(small_stream(2, 0, c.comments), info));
    EXPECT_EQ(info.has_loop, c.has_loop) << c.comments[0];
    EXPECT_EQ(info.loop_start_frame, c.start) << c.comments[0];
    EXPECT_EQ(info.loop_end_frame, c.end) << c.comments[0];
  }
  // A loop that ends past the stream's end is refused.
  EXPECT_EQ(message_of(small_stream(1, 0, {"LOOPSTART=0", "LOOPEND=961"})), "invalid Ogg Opus duration or loop range");
}

TEST(OggOpusInspect, ChecksTheStreamAsAWhole) {
  const Bytes head = test::opus_head_packet(1, 312);
  const Bytes tags = test::opus_tags_packet("v", {});
  const Bytes packet = test::opus_audio_packet(1, 960);

  EXPECT_EQ(message_of(Bytes{}), "empty or oversized Ogg Opus payload");
  EXPECT_EQ(message_of(small_stream(2, 312, {}, 312)), "invalid Ogg Opus duration or loop range");
  EXPECT_EQ(message_of(small_stream(2, 312, {}, 311)), "incomplete Ogg Opus stream");
  EXPECT_EQ(message_of(test::build_ogg_stream({{head, 0}, {tags, 0}, {packet, 960}}, false)), "incomplete Ogg Opus stream");
  EXPECT_EQ(message_of(test::build_ogg_stream({{head, 0}, {tags, 0}})), "incomplete Ogg Opus stream");

  Bytes chained = test::build_ogg_stream({{head, 0}, {tags, 0}, {packet, 960}});
  const Bytes second = test::build_ogg_stream({{head, 0}, {tags, 0}, {packet, 960}}, true, 99);
  chained.insert(chained.end(), second.begin(), second.end());
  EXPECT_EQ(message_of(chained), "chained Ogg streams are not supported");

  Bytes damaged = small_stream(3, 312);
  damaged[damaged.size() - 5] ^= 0x40;
  EXPECT_EQ(message_of(damaged), "Ogg checksum or synchronization failure");

  Bytes zero_duration = small_stream(1, 0);
  // The audio packet's TOC byte is the first byte of the last page's body; code 3 with a
  // frame count of 0 has no duration.
  const std::size_t toc = zero_duration.size() - packet.size();
  zero_duration[toc] = 0x03;
  zero_duration[toc + 1] = 0x00;
  test::fix_ogg_checksums(zero_duration);
  EXPECT_EQ(message_of(zero_duration), "invalid Opus audio packet duration");
}

TEST(OggOpusInspect, FillsTheStreamFacts) {
  // Packets of 10 and 20 ms mixed: no shared duration. Granules 480, 1440, end at 1700.
  const Bytes stream = test::build_ogg_stream({{test::opus_head_packet(2, 100), 0},
                                               {test::opus_tags_packet("vendor text", {}), 0},
                                               {test::opus_audio_packet(2, 480), 480},
                                               {test::opus_audio_packet(2, 960), 1440},
                                               {test::opus_audio_packet(2, 960), 1700}});
  OggOpusInfo info;
  ASSERT_TRUE(inspect_ogg_opus(stream, info));
  EXPECT_EQ(info.channels, 2u);
  EXPECT_EQ(info.packet_duration_frames, 0u);
  EXPECT_EQ(info.pre_skip_frames, 100u);
  EXPECT_EQ(info.final_granule_position, 1700u);
  EXPECT_EQ(info.frame_count, 1600u);
  EXPECT_EQ(info.end_trim_frames, 2400u - 1700u);
  EXPECT_EQ(info.vendor, "vendor text");
  EXPECT_EQ(info.ogg_page_count, 5u);
  ASSERT_EQ(info.seek_index.size(), 5u);
  EXPECT_EQ(info.seek_index[0], (AudioArtifactSeekPoint{0, 0}));
  EXPECT_EQ(info.seek_index[2].granule_position, 480u);
  EXPECT_EQ(info.seek_index[4].granule_position, 1700u);
  EXPECT_LT(info.seek_index[3].byte_offset, info.seek_index[4].byte_offset);
  EXPECT_EQ(info.measured_bitrate, stream.size() * 8000000 / (1600 * 1000000 / 48000));
}

TEST(OggOpusEncode, WritesPacketsGranulesAndTrim) {
  OggOpusInfo info;
  std::string error;
  const Bytes bytes = encode_ogg_opus(tone_clip(1000, 1), {}, &info, &error);
  ASSERT_FALSE(bytes.empty()) << error;
  ASSERT_EQ(info.pre_skip_frames, 312u) << "the encoder's lookahead";
  EXPECT_EQ(info.frame_count, 1000u);
  EXPECT_EQ(info.final_granule_position, 1312u);
  EXPECT_EQ(info.end_trim_frames, 608u);
  EXPECT_EQ(info.target_bitrate, 64000u);
  EXPECT_EQ(info.vendor, "Vesk Engine Opus 1.5.2");
  // Two header pages, then both audio packets on one flushed end page.
  ASSERT_EQ(info.seek_index.size(), 3u);
  EXPECT_EQ(info.seek_index.back().granule_position, 1312u);
  EXPECT_EQ(bytes[14], 0x31);  // serial "VSK1", stored little-endian in the page header
  EXPECT_EQ(bytes[17], 0x56);

  const auto clip = decode_ogg_opus(bytes);
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(clip->audio_frame_count(), 1000u);
}

TEST(OggOpusEncode, FlushesEveryFourthPacketAndCarriesTheLoop) {
  OggOpusEncodeSettings settings;
  settings.has_loop = true;
  settings.loop_start_frame = 4800;
  settings.loop_end_frame = 40000;
  settings.bitrate_per_channel = 48000;
  OggOpusInfo info;
  const DecodedAudioClip input = tone_clip(48000, 2);
  const Bytes bytes = encode_ogg_opus(input, settings, &info);
  ASSERT_FALSE(bytes.empty());
  EXPECT_TRUE(info.has_loop);
  EXPECT_EQ(info.loop_start_frame, 4800u);
  EXPECT_EQ(info.loop_end_frame, 40000u);
  EXPECT_EQ(info.target_bitrate, 96000u);
  // 51 packets: pages end at every fourth packet, so granules step by 3840.
  ASSERT_GE(info.seek_index.size(), 4u);
  EXPECT_EQ(info.seek_index[2].granule_position, 3840u);
  EXPECT_EQ(info.seek_index[3].granule_position, 7680u);

  const auto clip = decode_ogg_opus(bytes);
  ASSERT_NE(clip, nullptr);
  ASSERT_EQ(clip->samples.size(), input.samples.size());
  EXPECT_TRUE(clip->has_loop);
  double error = 0, energy = 0;
  for (std::size_t i = 0; i < input.samples.size(); ++i) {
    error += std::pow(clip->samples[i] - input.samples[i], 2);
    energy += std::pow(input.samples[i], 2);
  }
  EXPECT_GT(10 * std::log10(energy / error), 20.0) << "signal-to-noise ratio in dB";
}

TEST(OggOpusEncode, RefusesBadInputAndStops) {
  const std::string input_message = "Opus input must be non-empty 48 kHz mono/stereo with 20 ms packets";
  DecodedAudioClip odd = tone_clip(100, 2);
  odd.samples.pop_back();
  DecodedAudioClip cd_rate = tone_clip(100, 1);
  cd_rate.sample_rate = 44100;
  OggOpusEncodeSettings too_complex;
  too_complex.complexity = 11;
  OggOpusEncodeSettings ten_ms;
  ten_ms.packet_frames = 480;
  OggOpusEncodeSettings bad_loop;
  bad_loop.has_loop = true;
  bad_loop.loop_start_frame = 50;
  bad_loop.loop_end_frame = 101;
  struct Case {
    const char* name;
    DecodedAudioClip clip;
    OggOpusEncodeSettings settings;
    std::string message;
  };
  const Case cases[] = {
      {"odd stereo", odd, {}, input_message},
      {"44.1 kHz", cd_rate, {}, input_message},
      {"empty", DecodedAudioClip{}, {}, input_message},
      {"complexity 11", tone_clip(100, 1), too_complex, input_message},
      {"10 ms packets", tone_clip(100, 1), ten_ms, input_message},
      {"loop past end", tone_clip(100, 1), bad_loop, "invalid audio loop range"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_TRUE(encode_ogg_opus(c.clip, c.settings, nullptr, &error).empty()) << c.name;
    EXPECT_EQ(error, c.message) << c.name;
  }
  std::stop_source stop;
  stop.request_stop();
  std::string error;
  EXPECT_TRUE(encode_ogg_opus(tone_clip(100, 1), {}, nullptr, &error, stop.get_token()).empty());
  EXPECT_EQ(error, "cancelled");
}

class OggOpusRangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OggOpusEncodeSettings settings;
    settings.bitrate_per_channel = 48000;
    bytes_ = encode_ogg_opus(tone_clip(5 * 48000 + 123, 2), settings, &info_);
    ASSERT_FALSE(bytes_.empty());
    whole_ = decode_ogg_opus(bytes_);
    ASSERT_NE(whole_, nullptr);
  }

  // Largest difference between a range and the same frames of the whole decode.
  float max_difference(const std::vector<float>& range, std::uint64_t first) const {
    float worst = 0;
    for (std::size_t i = 0; i < range.size(); ++i) {
      worst = std::max(worst, std::abs(range[i] - whole_->samples[first * 2 + i]));
    }
    return worst;
  }

  Bytes bytes_;
  OggOpusInfo info_;
  std::shared_ptr<DecodedAudioClip> whole_;
};

TEST_F(OggOpusRangeTest, MatchesTheWholeDecode) {
  const std::uint64_t frames = info_.frame_count;
  struct Case {
    std::uint64_t first, count, expected_frames;
  };
  const Case cases[] = {
      {0, 1000, 1000},
      {100000, 16384, 16384},
      {frames - 500, 16384, 500},  // clipped to the end
      {frames - 1, 1, 1},
      {123456, 1, 1},
  };
  for (const Case& c : cases) {
    std::string error;
    const std::vector<float> range = decode_ogg_opus_range(bytes_, info_, c.first, c.count, &error);
    ASSERT_EQ(range.size(), c.expected_frames * 2) << c.first << " " << error;
    // 80 ms of warm-up lands on the right frame: no shifted position matches better.
    if (c.expected_frames >= 500) {
      EXPECT_EQ(test::best_alignment(range, whole_->samples, c.first, 2), 0) << c.first;
    }
    // With the half second the streaming source reaches back, the decoder has converged on
    // the whole decode's output.
    OggOpusInfo long_warm_up = info_;
    long_warm_up.seek_preroll_frames = 24000;
    const std::vector<float> warm = decode_ogg_opus_range(bytes_, long_warm_up, c.first, c.count, &error);
    EXPECT_LT(max_difference(warm, c.first), 1e-5f) << c.first;
  }
  // From frame 0 the range decodes from the stream's start and skips exactly the pre-skip,
  // so it is the whole decode bit for bit.
  const std::vector<float> start = decode_ogg_opus_range(bytes_, info_, 0, 4000);
  EXPECT_EQ(max_difference(start, 0), 0.0f);
}

TEST_F(OggOpusRangeTest, RefusesRangesItCannotServe) {
  std::string error;
  EXPECT_TRUE(decode_ogg_opus_range(bytes_, info_, info_.frame_count, 1, &error).empty());
  EXPECT_EQ(error, "invalid Ogg Opus decode range");
  EXPECT_TRUE(decode_ogg_opus_range(bytes_, info_, 0, 0, &error).empty());
  EXPECT_EQ(error, "invalid Ogg Opus decode range");

  OggOpusInfo no_index = info_;
  no_index.seek_index.clear();
  EXPECT_TRUE(decode_ogg_opus_range(bytes_, no_index, 0, 10, &error).empty());
  EXPECT_EQ(error, "Ogg Opus artifact has no seek-page index");

  // The payload is cut before the page the index names.
  const std::span<const std::uint8_t> cut(bytes_.data(), info_.seek_index[5].byte_offset);
  EXPECT_TRUE(decode_ogg_opus_range(cut, info_, info_.seek_index[5].granule_position, 10, &error).empty());
  EXPECT_EQ(error, "Ogg Opus seek-page index does not cover requested frame");

  // A slice whose first page does not start the requested frame, one that starts inside a
  // packet continued from the page before, and one with only header pages.
  const std::span<const std::uint8_t> whole(bytes_);
  EXPECT_TRUE(decode_ogg_opus_page_slice(whole.subspan(info_.seek_index[4].byte_offset), info_,
                                         info_.seek_index[3].granule_position, 0, 10, &error)
                  .empty());
  EXPECT_EQ(error, "Ogg Opus page slice begins after the requested frame");
  EXPECT_TRUE(decode_ogg_opus_page_slice(whole.subspan(1), info_, 0, 0, 10, &error).empty());
  EXPECT_EQ(error, "Ogg page slice checksum or synchronization failure");
  EXPECT_TRUE(decode_ogg_opus_page_slice(whole.first(info_.seek_index[2].byte_offset), info_, 0, 0, 10, &error).empty());
  EXPECT_EQ(error, "Ogg page slice contains no audio packets");
  EXPECT_TRUE(decode_ogg_opus_page_slice(whole.first(info_.seek_index[4].byte_offset), info_, 0, 0, 48000, &error).empty());
  EXPECT_EQ(error, "decoded Opus range does not cover requested audible frames");
}

TEST(OggOpusPageSlice, RefusesAContinuedFirstPage) {
  // Large packets at a low page size make libogg continue packets across pages.
  std::vector<OggTestPacket> packets{{test::opus_head_packet(1, 0), 0}, {test::opus_tags_packet("v", {}), 0}};
  Bytes big(70000, 0x11);
  packets.push_back({big, 960});
  const Bytes stream = test::build_ogg_stream(packets);
  // The fourth page starts inside the large packet.
  std::size_t pages = 0, at = 0;
  while (pages < 3) {
    at = static_cast<std::size_t>(std::search(stream.begin() + static_cast<std::ptrdiff_t>(at) + 1, stream.end(),
                                              std::begin("OggS"), std::begin("OggS") + 4) -
                                  stream.begin());
    ++pages;
  }
  OggOpusInfo info;
  info.channels = 1;
  info.frame_count = 960;
  std::string error;
  EXPECT_TRUE(decode_ogg_opus_page_slice(std::span(stream).subspan(at), info, 0, 0, 10, &error).empty());
  EXPECT_EQ(error, "Ogg page slice does not begin at a packet boundary");
}

TEST(DecodedAudioClip, AnswersSamplesInsideItsFramesAndChannels) {
  DecodedAudioClip clip;
  clip.channels = 2;
  clip.samples = {0.1f, 0.2f, 0.3f, 0.4f};
  float out = 7;
  EXPECT_TRUE(clip.audio_sample_at(1, 1, out));
  EXPECT_FLOAT_EQ(out, 0.4f);
  for (auto [frame, channel] : {std::pair<std::uint64_t, int>{2, 0}, {0, 2}, {0, -1}}) {
    out = 7;
    EXPECT_FALSE(clip.audio_sample_at(frame, channel, out));
    EXPECT_EQ(out, 0.0f);
  }
  clip.channels = 0;
  EXPECT_EQ(clip.audio_frame_count(), 0u);
}

}  // namespace
}  // namespace nalvo
