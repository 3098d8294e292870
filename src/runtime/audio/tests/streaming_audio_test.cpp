// The streaming Opus source against an in-memory payload: page geometry and start-up
// priorities, sharing by key, invalid artifacts, samples equal to a whole decode once the
// pages arrive, back-off after a short fetch, and eviction under a small budget.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>

#include "nalvo/audio/streaming_audio.h"
#include "streaming_opus_source.h"

namespace nalvo::runtime {
namespace {

using namespace std::chrono_literals;

// A test sound in three forms: the Ogg Opus bytes a server hands out, the stream info the encoder
// reported, and a decode of the whole stream. Opus is lossy, so streamed samples are compared with
// that decode and not with the sine that was encoded.
struct EncodedSound {
  std::vector<std::uint8_t> bytes;
  OggOpusInfo info;
  std::shared_ptr<DecodedAudioClip> whole;
};

EncodedSound encode_sound(std::uint64_t frames, std::uint32_t channels, bool loop = false) {
  DecodedAudioClip clip;
  clip.channels = channels;
  clip.samples.resize(frames * channels);
  for (std::uint64_t f = 0; f < frames; ++f) {
    for (std::uint32_t c = 0; c < channels; ++c) {
      // Channel 0 carries 220 Hz and channel 1 carries 440 Hz, so swapped or mixed-up channels
      // would show in a sample comparison.
      clip.samples[f * channels + c] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * (220.0 * (c + 1)) * f / 48000));
    }
  }
  OggOpusEncodeSettings settings;
  settings.bitrate_per_channel = 32000;
  settings.has_loop = loop;
  // The loop runs from the middle to the end, with an exclusive end: 100000 frames give 50000 to
  // 100000. The points are filled in without a loop too, where has_loop is false.
  settings.loop_start_frame = frames / 2;
  settings.loop_end_frame = frames;
  EncodedSound sound;
  sound.bytes = encode_ogg_opus(clip, settings, &sound.info);
  sound.whole = decode_ogg_opus(sound.bytes);
  return sound;
}

// Serves byte ranges of a payload from a thread of its own, like a network fetcher.
class RangeServer {
 public:
  explicit RangeServer(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  // The returned function holds a bare pointer to this server, so the server has to outlive the
  // last fetch made through it.
  AudioRangeFetch fetch() {
    return [this](std::uint64_t offset, std::uint64_t length, AudioRangeCompletion done) {
      ++calls;
      std::vector<std::uint8_t> answer;
      // A range reaching past the payload is answered with no bytes, which the caller sees as a
      // failed fetch through the normal completion path.
      if (offset + length <= bytes_.size()) {
        answer.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(offset),
                      bytes_.begin() + static_cast<std::ptrdiff_t>(offset + length));
      }
      // Each pending short answer spoils one fetch by a single missing byte, the smallest
      // shortfall a source has to notice.
      if (short_answers.load() > 0) {
        --short_answers;
        answer.pop_back();
      }
      // The completion runs on another thread, possibly after the fetch call has returned. The
      // thread owns both the callback and the bytes, so it does not touch the server; the lambda
      // is mutable so that the bytes can be moved out.
      std::thread([done = std::move(done), answer = std::move(answer)]() mutable { done(std::move(answer)); }).detach();
    };
  }

  std::atomic<int> calls{0};
  std::atomic<int> short_answers{0};

 private:
  std::vector<std::uint8_t> bytes_;
};

// Sources are shared by key across the process, so a repeated key could hand a test a source that
// is still alive from an earlier one. The counter makes each key new, even for the same name in a
// loop.
std::string unique_key(const std::string& name) {
  static std::atomic<int> counter{0};
  return "audio:test-" + name + "-" + std::to_string(counter++);
}

// The factory returns a more general type; the cast gives the tests access to page states, slots
// and retry times. A null result from the factory stays null.
std::shared_ptr<const StreamingOpusSource> make_source(const std::string& key, const EncodedSound& sound, RangeServer& server) {
  StreamingOggOpusArtifact artifact{sound.info, sound.bytes.size(), server.fetch(), ""};
  return std::dynamic_pointer_cast<const StreamingOpusSource>(make_streaming_ogg_opus_source(key, std::move(artifact)));
}

// Polls about once a millisecond until the predicate holds or the limit passes. The check after
// the loop catches a condition that came true during the last sleep.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return predicate();
}

TEST(StreamingOpusSource, StartsWithTheFirstPagesAndTheLoopStart) {
  struct Case {
    std::uint64_t frames;
    bool loop;
    std::uint64_t pages;
    std::vector<std::uint64_t> fetched_at_start;
  };
  // A page holds 16384 frames and a partial page counts as one: 16385 frames need 2 pages, and
  // 100000 / 16384 = 6.1 needs 7. Pages 0 and 1 are wanted at the start whether or not there is a
  // loop.
  const Case cases[] = {
      {16384, false, 1, {0}},
      {16385, false, 2, {0, 1}},
      {100000, true, 7, {0, 1, 3, 4}},  // the loop's first 16384 frames from 50000: pages 3 and 4
  };
  for (const Case& c : cases) {
    const EncodedSound sound = encode_sound(c.frames, 1, c.loop);
    RangeServer server(sound.bytes);
    auto source = make_source(unique_key("start"), sound, server);
    ASSERT_NE(source, nullptr);
    ASSERT_TRUE(eventually([&] { return source->tables_ready(); }));
    EXPECT_EQ(source->page_count(), c.pages);
    ASSERT_TRUE(eventually([&] {
      for (std::uint64_t p : c.fetched_at_start) {
        if (source->page_state(p) != AudioPageState::Resident) return false;
      }
      return true;
    })) << c.frames;
    // With the expected pages in, the others must still be absent: pages 2, 5 and 6 in the looping
    // case. This catches a start-up that fetches more than it needs.
    for (std::uint64_t p = 0; p < c.pages; ++p) {
      const bool expected = std::find(c.fetched_at_start.begin(), c.fetched_at_start.end(), p) != c.fetched_at_start.end();
      EXPECT_EQ(source->page_state(p) == AudioPageState::Resident, expected) << c.frames << " page " << p;
    }
  }
}

TEST(StreamingOpusSource, ReadsTheSamplesOfTheWholeDecode) {
  const EncodedSound sound = encode_sound(70000, 2);
  RangeServer server(sound.bytes);
  auto source = make_source(unique_key("read"), sound, server);
  ASSERT_EQ(source->audio_frame_count(), 70000u);
  ASSERT_EQ(source->audio_channels(), 2u);
  // Ask for everything and wait until every sample reads.
  ASSERT_TRUE(eventually([&] { return source->tables_ready(); }));
  // Start-up alone brings in just the first pages. 70000 frames span 5 pages, so the rest have to
  // be requested before the wait below can succeed.
  source->request_audio_frames(0, 70000, false);
  float worst = 0;
  ASSERT_TRUE(eventually([&] {
    for (std::uint64_t p = 0; p < source->page_count(); ++p) {
      if (source->page_state(p) != AudioPageState::Resident) return false;
    }
    return true;
  }));
  // A step of 7 does not divide the page size, so the samples fall at different offsets within
  // each page, near the page starts too.
  for (std::uint64_t f = 0; f < 70000; f += 7) {
    for (int c = 0; c < 2; ++c) {
      float value = 9;
      ASSERT_TRUE(source->audio_sample_at(f, c, value)) << f;
      worst = std::max(worst, std::abs(value - sound.whole->samples[f * 2 + static_cast<std::uint64_t>(c)]));
    }
  }
  EXPECT_LT(worst, 1e-5f) << "each page warms its decoder up on half a second before it";

  // A block read across a page boundary gives what single reads give.
  std::vector<float> block(2 * 3000, 9.0f);
  // Frames 15000 to 17999 cross the boundary at 16384: 1384 come from page 0 and 1616 from page 1,
  // in one call.
  ASSERT_EQ(source->audio_read_frames(15000, 3000, block), 3000u);
  for (std::uint64_t f = 0; f < 3000; ++f) {
    float single = 0;
    ASSERT_TRUE(source->audio_sample_at(15000 + f, 1, single));
    ASSERT_EQ(block[f * 2 + 1], single) << f;
  }
  // A read running past the end is cut to what exists, here 70000 - 69990 = 10 frames; one
  // starting at the end gives 0.
  EXPECT_EQ(source->audio_read_frames(69990, 100, block), 10u);
  EXPECT_EQ(source->audio_read_frames(70000, 1, block), 0u);

  // A channel or frame out of range is refused with the value set to 0, and counts as neither a
  // hit nor a miss. The metrics are shared by all sources, hence the comparison of two readings.
  const StreamingAudioMetrics before = streaming_audio_metrics();
  float value = 9;
  EXPECT_FALSE(source->audio_sample_at(0, 2, value));
  EXPECT_EQ(value, 0.0f);
  EXPECT_FALSE(source->audio_sample_at(70000, 0, value));
  const StreamingAudioMetrics after = streaming_audio_metrics();
  EXPECT_EQ(after.cache_hits, before.cache_hits);
  EXPECT_EQ(after.cache_misses, before.cache_misses);
}

TEST(StreamingOpusSource, IsSharedByKeyWhileAlive) {
  const EncodedSound sound = encode_sound(20000, 1);
  RangeServer server(sound.bytes);
  const std::string key = unique_key("shared");
  auto first = make_source(key, sound, server);
  auto second = make_source(key, sound, server);
  EXPECT_EQ(first, second);
  // A weak pointer watches the source without keeping it alive, so it expires once the last real
  // owner lets go.
  const std::weak_ptr<const StreamingOpusSource> probe = first;
  first.reset();
  second.reset();
  // The fetch thread holds the sources only for the length of one cycle.
  EXPECT_TRUE(eventually([&] { return probe.expired(); })) << "the cache holds sources only weakly";
  EXPECT_NE(make_source(key, sound, server), nullptr);

  // Without a fetch function, a key or a size there is no source at all. This differs from bad
  // stream info, which yields a source that reports zero frames, rate and channels.
  StreamingOggOpusArtifact no_fetch{sound.info, sound.bytes.size(), nullptr, ""};
  EXPECT_EQ(make_streaming_ogg_opus_source(unique_key("none"), no_fetch), nullptr);
  EXPECT_EQ(make_streaming_ogg_opus_source("", {sound.info, sound.bytes.size(), server.fetch(), ""}), nullptr);
  EXPECT_EQ(make_streaming_ogg_opus_source(unique_key("zero"), {sound.info, 0, server.fetch(), ""}), nullptr);
}

TEST(StreamingOpusSource, RefusesInvalidArtifacts) {
  const EncodedSound sound = encode_sound(20000, 1);
  RangeServer server(sound.bytes);
  OggOpusInfo repeated = sound.info;
  // Two seek points at the same byte offset are invalid: the offsets have to rise.
  repeated.seek_index[1].byte_offset = repeated.seek_index[0].byte_offset;
  OggOpusInfo past_end = sound.info;
  // An offset equal to the size is already out of range, as the last byte sits at size - 1.
  past_end.seek_index.back().byte_offset = sound.bytes.size();
  OggOpusInfo loop_past_end = sound.info;
  loop_past_end.has_loop = true;
  loop_past_end.loop_start_frame = 0;
  // The loop end is exclusive, so 20000 would still fit this sound and 20001 is the first value
  // that does not.
  loop_past_end.loop_end_frame = 20001;
  OggOpusInfo three_channels = sound.info;
  three_channels.channels = 3;
  for (const OggOpusInfo& info : {repeated, past_end, loop_past_end, three_channels}) {
    auto source = make_streaming_ogg_opus_source(unique_key("invalid"), {info, sound.bytes.size(), server.fetch(), ""});
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->audio_frame_count(), 0u);
    EXPECT_EQ(source->audio_sample_rate(), 0u);
    EXPECT_EQ(source->audio_channels(), 0u);
  }
}

TEST(StreamingOpusSource, BacksOffAfterAShortAnswer) {
  const EncodedSound sound = encode_sound(16000, 1);
  RangeServer server(sound.bytes);
  // This must be set before the source is made, because the first page is fetched at start-up.
  // 16000 frames fit in one page, so both short answers hit page 0.
  server.short_answers = 2;
  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  // The failure falls between these two readings of the clock, however late the check comes
  // on a loaded machine: the first wait is 100 ms from it.
  const std::int64_t started = now_ms();
  auto source = make_source(unique_key("backoff"), sound, server);
  const StreamingAudioMetrics before = streaming_audio_metrics();
  ASSERT_TRUE(eventually([&] { return source->tables_ready() && source->page_state(0) == AudioPageState::BackingOff; }));
  std::int64_t retry_at = source->retry_at_ms(0);
  EXPECT_LE(retry_at - now_ms(), 100);
  EXPECT_GE(retry_at - started, 100);
  // A read before the retry time does not bring the page back.
  float value;
  // The check is skipped when the retry time is less than 20 ms away, since it could pass between
  // this test and the read and let the page be fetched again.
  if (retry_at - now_ms() > 20) {
    EXPECT_FALSE(source->audio_sample_at(0, 0, value));
    EXPECT_EQ(source->page_state(0), AudioPageState::BackingOff);
  }
  // After it, a read promotes the page, which fails once more and waits 200 ms.
  ASSERT_TRUE(eventually([&] {
    // The read is made for its side effect of asking for the page again, so its result is ignored.
    // A changed retry time tells the second failure from the first, which left the page in the
    // same state.
    source->audio_sample_at(0, 0, value);
    return source->retry_at_ms(0) != retry_at && source->page_state(0) == AudioPageState::BackingOff;
  }));
  // The second failure came no earlier than the first retry time and waits 200 ms.
  EXPECT_GE(source->retry_at_ms(0) - retry_at, 200);
  EXPECT_LE(source->retry_at_ms(0) - now_ms(), 200);
  // The third try gets the whole range.
  ASSERT_TRUE(eventually([&] {
    source->audio_sample_at(0, 0, value);
    return source->page_state(0) == AudioPageState::Resident;
  }));
  const StreamingAudioMetrics after = streaming_audio_metrics();
  EXPECT_GE(after.fetch_failures - before.fetch_failures, 2u);
  EXPECT_GE(after.fetch_retries - before.fetch_retries, 2u);
}

TEST(StreamingOpusSource, EvictsTheLeastRecentlyReadPageUnderTheBudget) {
  set_streaming_audio_cache_budget(0);  // 4 slots
  // Six pages compete for four slots, so the pages cannot all be resident together.
  const EncodedSound sound = encode_sound(16384 * 6, 1);
  RangeServer server(sound.bytes);
  auto source = make_source(unique_key("evict"), sound, server);
  ASSERT_TRUE(eventually([&] { return source->tables_ready(); }));
  auto resident = [&](std::uint64_t p) { return source->page_state(p) == AudioPageState::Resident; };
  ASSERT_TRUE(eventually([&] { return resident(0) && resident(1); }));
  // Pages 2 and 3 take the two slots that pages 0 and 1 leave free, so the next page wanted has to
  // push one out.
  source->request_audio_frames(16384 * 2, 16384 * 2, true);
  ASSERT_TRUE(eventually([&] { return resident(2) && resident(3); }));
  // Read pages 1 to 3 so that page 0 is the least recently read, then want page 4.
  float value;
  for (std::uint64_t p : {1, 2, 3}) ASSERT_TRUE(source->audio_sample_at(p * 16384, 0, value));
  // One frame is enough to want the whole of page 4.
  source->request_audio_frames(16384 * 4, 1, true);
  ASSERT_TRUE(eventually([&] { return resident(4); }));
  EXPECT_EQ(source->page_state(0), AudioPageState::Idle);
  // A slot of -1 means the page holds no cache memory; its slot has been given up along with its
  // samples.
  EXPECT_EQ(source->page_slot(0), -1);
  EXPECT_TRUE(resident(1) && resident(2) && resident(3));
  // Lowering the budget further is not possible; raising it back leaves the pages alone,
  // and a budget of 100 MiB is 256 slots.
  set_streaming_audio_cache_budget(std::uint64_t{100} << 20);
  EXPECT_TRUE(resident(4));
  // Resident memory is counted in whole slots, so a mono page or a short last page costs as much
  // as a full one.
  EXPECT_EQ(streaming_audio_metrics().resident_pages * kStreamingAudioSlotBytes, streaming_audio_metrics().resident_bytes);
}

}  // namespace
}  // namespace nalvo::runtime
