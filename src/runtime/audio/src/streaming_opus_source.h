#pragma once

// The streaming source and its page states, shared by the page cache's fetch thread, the
// fetch completions and the real-time reader. Exposed inside the audio component so that its
// tests can watch a page move through its states.

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>

#include "nalvo/audio/streaming_audio.h"

namespace nalvo::runtime {

enum class AudioPageState : std::uint8_t {
  Idle = 0,
  Wanted = 1,
  Urgent = 2,
  Claimed = 3,
  Requested = 4,
  Resident = 5,
  BackingOff = 6,
};

struct FetchedAudioPage {
  std::uint64_t page = 0;
  std::uint64_t slice_start_granule = 0;
  std::chrono::steady_clock::time_point arrived{};
  std::vector<std::uint8_t> bytes;
};

class StreamingOpusSource final : public AudioSampleSource, public std::enable_shared_from_this<StreamingOpusSource> {
 public:
  StreamingOpusSource(std::string key, StreamingOggOpusArtifact artifact);

  std::uint32_t audio_sample_rate() const override { return valid_ ? info_.sample_rate : 0; }
  std::uint32_t audio_channels() const override { return valid_ ? info_.channels : 0; }
  std::uint64_t audio_frame_count() const override { return valid_ ? info_.frame_count : 0; }
  bool audio_has_loop() const override { return valid_ && info_.has_loop; }
  std::uint64_t audio_loop_start_frame() const override { return valid_ ? info_.loop_start_frame : 0; }
  std::uint64_t audio_loop_end_frame() const override { return valid_ ? info_.loop_end_frame : 0; }
  bool audio_sample_at(std::uint64_t frame, std::int32_t channel, float& out) const override;
  void request_audio_frames(std::uint64_t first_frame, std::uint64_t frame_count, bool urgent) const override;
  std::uint64_t audio_read_frames(std::uint64_t first_frame, std::uint64_t frame_count,
                                  std::span<float> out) const override;

  bool valid() const { return valid_; }
  bool tables_ready() const { return tables_ready_.load(std::memory_order_acquire); }
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  std::uint64_t page_count() const { return page_count_; }
  AudioPageState page_state(std::uint64_t page) const {
    return static_cast<AudioPageState>(page_state_[page].load(std::memory_order_acquire));
  }
  std::int64_t retry_at_ms(std::uint64_t page) const { return retry_at_ms_[page].load(std::memory_order_acquire); }
  std::int32_t page_slot(std::uint64_t page) const { return page_slot_[page].load(std::memory_order_acquire); }

 private:
  friend class SharedAudioPageCache;

  void promote(std::uint64_t page, AudioPageState target) const;
  void fail_page(std::uint64_t page) const;
  void create_tables();

  std::string key_;
  StreamingOggOpusArtifact artifact_;
  OggOpusInfo info_;
  bool valid_ = false;
  std::uint64_t source_identity_ = 0;
  std::chrono::steady_clock::time_point created_at_{};
  std::atomic<bool> first_page_ready_{false};
  std::atomic<bool> tables_ready_{false};
  std::atomic<bool> failed_{false};
  mutable std::atomic<bool> decode_failure_told_{false};
  mutable std::atomic<std::uint64_t> scan_cursor_{0};
  std::uint64_t page_count_ = 0;
  // Written by the fetch thread before tables_ready_ is set; read by everyone after.
  std::unique_ptr<std::atomic<std::uint8_t>[]> page_state_;
  std::unique_ptr<std::atomic<std::int32_t>[]> page_slot_;
  std::unique_ptr<std::atomic<std::uint8_t>[]> retry_count_;
  std::unique_ptr<std::atomic<std::int64_t>[]> retry_at_ms_;
  std::mutex fetched_mutex_;
  std::deque<FetchedAudioPage> fetched_;
};

}  // namespace nalvo::runtime
