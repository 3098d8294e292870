#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "streaming_opus_source.h"

namespace nalvo::runtime {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kSlotCount = 256;
constexpr std::uint64_t kSlotFloats = kStreamingAudioSlotBytes / sizeof(float);
constexpr std::uint64_t kMinBudget = 524288;
constexpr std::uint64_t kMaxBudget = 33554432;
constexpr std::uint64_t kMaxPages = 1000000;
constexpr std::uint8_t kMaxRetries = 8;
constexpr std::uint64_t kFetchPreroll = 24000;  // 500 ms of decoder warm-up before a page

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

std::uint64_t micros_since(Clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  return elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
}

std::uint8_t as_byte(AudioPageState state) { return static_cast<std::uint8_t>(state); }

// The counters in table order, updated with relaxed atomics.
struct AtomicMetrics {
  std::array<std::atomic<std::uint64_t>, 22> values{};
  void add(std::size_t index, std::uint64_t amount) { values[index].fetch_add(amount, std::memory_order_relaxed); }
  void set(std::size_t index, std::uint64_t value) { values[index].store(value, std::memory_order_relaxed); }
};

enum Metric : std::size_t {
  kCacheHits,
  kCacheMisses,
  kEvictions,
  kPageFailures,
  kPagesDecoded,
  kDecodedBytes,
  kDecodeMicros,
  kQueueWaitMicros,
  kFetchedPages,
  kResidentBytes,
  kResidentPages,
  kFetchRequests,
  kFetchRetries,
  kRequestedBytes,
  kReceivedBytes,
  kFetchFailures,
  kFirstPages,
  kFirstPageMicros,
  kMixBlockedBuffers,
  kMixMissingFrames,
  kMixMissingStartupFrames,
  kMixMissingLoopFrames,
};

AtomicMetrics& metrics() {
  static AtomicMetrics counters;
  return counters;
}

std::atomic<std::uint64_t> next_source_identity{1};

// The real-time read section's per-thread state. A section takes one LRU stamp for every
// slot it reads and counts its hits and misses locally, publishing them when it ends, so that
// a read costs no shared read-modify-write.
thread_local int read_depth = 0;
thread_local bool read_registered = false;
thread_local std::uint64_t read_stamp = 0;
thread_local std::uint64_t read_hits = 0;
thread_local std::uint64_t read_misses = 0;

}  // namespace

// One decoded page in memory. A slot is published by storing its owner last; readers check
// owner, identity and page index, so a slot being refilled is never read as another page.
// Sample memory is freed only while maintenance is owned and no reader is registered.
struct CacheSlot {
  std::atomic<const StreamingOpusSource*> owner{nullptr};
  std::atomic<std::uint64_t> owner_identity{0};
  std::atomic<std::uint64_t> page_index{0};
  std::atomic<std::uint64_t> lru_stamp{0};
  std::uint64_t first_frame = 0;
  std::uint32_t frame_count = 0;
  std::uint32_t channels = 0;
  std::unique_ptr<float[]> samples;
  std::weak_ptr<StreamingOpusSource> owner_reference;
};

class SharedAudioPageCache {
 public:
  static SharedAudioPageCache& instance() {
    static SharedAudioPageCache cache;
    return cache;
  }

  ~SharedAudioPageCache() {
    fetch_thread_.request_stop();
    if (fetch_thread_.joinable()) fetch_thread_.join();
  }

  std::shared_ptr<StreamingOpusSource> source_for(const std::string& key, StreamingOggOpusArtifact artifact) {
    std::lock_guard lock(sources_mutex_);
    if (auto found = sources_.find(key); found != sources_.end()) {
      if (auto live = found->second.lock()) return live;
      sources_.erase(found);
    }
    auto source = std::make_shared<StreamingOpusSource>(key, std::move(artifact));
    sources_.emplace(key, source);
    return source;
  }

  // Readers: see begin_streaming_audio_realtime_read.
  std::atomic<std::int32_t> realtime_readers{0};
  std::atomic<bool> maintenance{false};
  std::atomic<std::uint64_t> lru_clock{1};
  std::atomic<std::uint64_t> slot_limit{kMaxBudget / kStreamingAudioSlotBytes};
  std::array<CacheSlot, kSlotCount> slots;

  void set_budget(std::uint64_t bytes) {
    std::lock_guard lock(slots_mutex_);
    MaintenanceGuard guard(*this);
    const std::uint64_t limit = std::clamp(bytes, kMinBudget, kMaxBudget) / kStreamingAudioSlotBytes;
    slot_limit.store(limit, std::memory_order_release);
    for (std::size_t s = limit; s < kSlotCount; ++s) {
      if (slots[s].owner.load(std::memory_order_acquire) != nullptr) evict(s);
    }
    update_resident_level();
  }

 private:
  SharedAudioPageCache() : fetch_thread_([this](std::stop_token stop) { run(stop); }) {}

  // Exclusive use of slot memory: waits until no real-time reader is registered.
  class MaintenanceGuard {
   public:
    explicit MaintenanceGuard(SharedAudioPageCache& cache) : cache_(cache) {
      for (;;) {
        if (cache_.realtime_readers.load(std::memory_order_acquire) == 0) {
          bool expected = false;
          if (cache_.maintenance.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
            if (cache_.realtime_readers.load(std::memory_order_acquire) == 0) return;
            cache_.maintenance.store(false, std::memory_order_release);
          }
        }
        std::this_thread::yield();
      }
    }
    ~MaintenanceGuard() { cache_.maintenance.store(false, std::memory_order_release); }
    MaintenanceGuard(const MaintenanceGuard&) = delete;
    MaintenanceGuard& operator=(const MaintenanceGuard&) = delete;

   private:
    SharedAudioPageCache& cache_;
  };

  void run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      bool busy = false;
      std::vector<std::shared_ptr<StreamingOpusSource>> sources;
      {
        std::lock_guard lock(sources_mutex_);
        for (auto it = sources_.begin(); it != sources_.end();) {
          if (auto live = it->second.lock()) {
            sources.push_back(std::move(live));
            ++it;
          } else {
            it = sources_.erase(it);
          }
        }
      }
      for (const auto& source : sources) {
        if (source->tables_ready() || source->failed()) continue;
        busy = true;
        if (!source->valid_ || source->info_.frame_count == 0 ||
            source->info_.frame_count > kStreamingAudioPageFrames * kMaxPages) {
          source->failed_.store(true, std::memory_order_release);
          metrics().add(kPageFailures, 1);
        } else {
          source->create_tables();
        }
      }
      for (const auto& source : sources) {
        if (decode_one(*source)) busy = true;
      }
      const bool claimed = claim_and_fetch(sources, AudioPageState::Urgent) || claim_and_fetch(sources, AudioPageState::Wanted);
      sources.clear();
      if (!claimed && !busy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Takes at most one fetched page of the source, decodes it and stores it in a slot.
  bool decode_one(StreamingOpusSource& source) {
    FetchedAudioPage fetched;
    {
      std::lock_guard lock(source.fetched_mutex_);
      if (source.fetched_.empty()) return false;
      fetched = std::move(source.fetched_.front());
      source.fetched_.pop_front();
    }
    const auto started = Clock::now();
    metrics().add(kQueueWaitMicros, micros_since(fetched.arrived));
    metrics().add(kFetchedPages, 1);
    const OggOpusInfo& info = source.info_;
    const std::uint64_t first = kStreamingAudioPageFrames * fetched.page;
    const std::uint64_t frames = std::min(info.frame_count - first, kStreamingAudioPageFrames);
    std::string error;
    std::vector<float> samples =
        decode_ogg_opus_page_slice(fetched.bytes, info, fetched.slice_start_granule, first, frames, &error);
    if (samples.size() != frames * info.channels) {
      source.fail_page(fetched.page);
      samples.clear();
      // Framing and checksums that hold say nothing of the packets: a page of garbage plays
      // as silence, so the listener is told why, once a sound.
      if (!source.artifact_.name.empty() && !source.decode_failure_told_.exchange(true)) {
        std::fprintf(stderr, "The sound \"%s\" in the scene cannot be played: part of its audio does not decode (%s)\n",
                     source.artifact_.name.c_str(), error.empty() ? "too few samples" : error.c_str());
      }
    }
    metrics().add(kDecodeMicros, micros_since(started));
    if (samples.empty()) {
      metrics().add(kPageFailures, 1);
      return true;
    }
    if ((info.channels != 1 && info.channels != 2) || samples.size() * sizeof(float) > kStreamingAudioSlotBytes) {
      metrics().add(kPageFailures, 1);
      return true;
    }
    store(source, fetched.page, first, static_cast<std::uint32_t>(frames), samples);
    return true;
  }

  void store(StreamingOpusSource& source, std::uint64_t page, std::uint64_t first, std::uint32_t frames,
             const std::vector<float>& samples) {
    auto memory = std::make_unique<float[]>(kSlotFloats);
    std::copy(samples.begin(), samples.end(), memory.get());

    std::lock_guard lock(slots_mutex_);
    const std::uint64_t limit = slot_limit.load(std::memory_order_acquire);
    std::optional<MaintenanceGuard> guard;
    std::size_t chosen = kSlotCount;
    for (std::size_t s = 0; s < limit; ++s) {
      if (slots[s].owner.load(std::memory_order_acquire) == nullptr) {
        chosen = s;
        break;
      }
    }
    if (chosen == kSlotCount) {
      guard.emplace(*this);
      std::uint64_t oldest = UINT64_MAX;
      for (std::size_t s = 0; s < limit; ++s) {
        const std::uint64_t stamp = slots[s].lru_stamp.load(std::memory_order_relaxed);
        if (stamp < oldest) {
          oldest = stamp;
          chosen = s;
        }
      }
      if (chosen == kSlotCount) {
        metrics().add(kPageFailures, 1);
        return;
      }
      evict(chosen);
    }
    CacheSlot& slot = slots[chosen];
    slot.samples = std::move(memory);
    slot.first_frame = first;
    slot.frame_count = frames;
    slot.channels = source.info_.channels;
    slot.owner_reference = source.weak_from_this();
    slot.page_index.store(page, std::memory_order_relaxed);
    slot.owner_identity.store(source.source_identity_, std::memory_order_relaxed);
    slot.lru_stamp.store(lru_clock.fetch_add(1, std::memory_order_relaxed), std::memory_order_relaxed);
    slot.owner.store(&source, std::memory_order_release);

    source.page_slot_[page].store(static_cast<std::int32_t>(chosen), std::memory_order_release);
    source.retry_count_[page].store(0, std::memory_order_relaxed);
    source.retry_at_ms_[page].store(0, std::memory_order_relaxed);
    source.page_state_[page].store(as_byte(AudioPageState::Resident), std::memory_order_release);
    if (page == 0 && !source.first_page_ready_.exchange(true)) {
      metrics().add(kFirstPages, 1);
      metrics().add(kFirstPageMicros, micros_since(source.created_at_));
    }
    metrics().add(kPagesDecoded, 1);
    metrics().add(kDecodedBytes, samples.size() * sizeof(float));
    update_resident_level();
  }

  // Slots mutex and maintenance held.
  void evict(std::size_t s) {
    CacheSlot& slot = slots[s];
    if (auto owner = slot.owner_reference.lock()) {
      const std::uint64_t page = slot.page_index.load(std::memory_order_relaxed);
      if (owner->tables_ready() && page < owner->page_count_) {
        std::int32_t expected = static_cast<std::int32_t>(s);
        if (owner->page_slot_[page].compare_exchange_strong(expected, -1)) {
          std::uint8_t resident = as_byte(AudioPageState::Resident);
          owner->page_state_[page].compare_exchange_strong(resident, as_byte(AudioPageState::Idle));
        }
      }
    }
    slot.owner.store(nullptr, std::memory_order_release);
    slot.owner_identity.store(0, std::memory_order_relaxed);
    slot.owner_reference.reset();
    slot.samples.reset();
    slot.frame_count = 0;
    slot.channels = 0;
    metrics().add(kEvictions, 1);
  }

  void update_resident_level() {
    std::uint64_t resident = 0;
    for (const CacheSlot& slot : slots) {
      if (slot.owner.load(std::memory_order_relaxed) != nullptr) ++resident;
    }
    metrics().set(kResidentPages, resident);
    metrics().set(kResidentBytes, resident * kStreamingAudioSlotBytes);
  }

  bool claim_and_fetch(const std::vector<std::shared_ptr<StreamingOpusSource>>& sources, AudioPageState from) {
    for (const auto& source : sources) {
      if (!source->tables_ready() || source->failed()) continue;
      const std::uint64_t count = source->page_count_;
      const std::uint64_t start = source->scan_cursor_.fetch_add(1, std::memory_order_relaxed) % count;
      for (std::uint64_t k = 0; k < count; ++k) {
        const std::uint64_t page = (start + k) % count;
        std::uint8_t expected = as_byte(from);
        if (source->page_state_[page].compare_exchange_strong(expected, as_byte(AudioPageState::Claimed))) {
          fetch(source, page);
          return true;
        }
      }
    }
    return false;
  }

  void fetch(const std::shared_ptr<StreamingOpusSource>& source, std::uint64_t page) {
    const OggOpusInfo& info = source->info_;
    const auto& index = info.seek_index;
    const std::uint64_t f0 = kStreamingAudioPageFrames * page;
    const std::uint64_t n = std::min(info.frame_count - f0, kStreamingAudioPageFrames);
    const std::uint64_t g0 = f0 + info.pre_skip_frames;
    const std::uint64_t g1 = g0 + n;
    const std::uint64_t preroll = std::max<std::uint64_t>(info.seek_preroll_frames, kFetchPreroll);
    const std::uint64_t target = g0 < preroll ? 0 : g0 - preroll;
    const auto i = std::find_if(index.begin(), index.end(), [&](const auto& p) { return p.granule_position > target; });
    const auto j = std::find_if(i, index.end(), [&](const auto& p) { return p.granule_position >= g1; });
    if (i == index.end() || j == index.end()) {
      source->fail_page(page);
      return;
    }
    const std::uint64_t offset = i->byte_offset;
    const std::uint64_t end = std::next(j) == index.end() ? source->artifact_.encoded_size : std::next(j)->byte_offset;
    if (end <= offset || end > source->artifact_.encoded_size) {
      source->fail_page(page);
      return;
    }
    const std::uint64_t length = end - offset;
    const std::uint64_t slice_start = i == index.begin() ? 0 : std::prev(i)->granule_position;
    source->page_state_[page].store(as_byte(AudioPageState::Requested), std::memory_order_release);
    metrics().add(kFetchRequests, 1);
    metrics().add(kRequestedBytes, length);
    if (source->retry_count_[page].load(std::memory_order_relaxed) != 0) metrics().add(kFetchRetries, 1);
    std::weak_ptr<StreamingOpusSource> weak = source;
    try {
      source->artifact_.fetch_range(offset, length, [weak, page, slice_start, length](std::vector<std::uint8_t> bytes) {
        auto live = weak.lock();
        if (!live) return;
        if (bytes.size() != length) {
          metrics().add(kFetchFailures, 1);
          live->fail_page(page);
          return;
        }
        metrics().add(kReceivedBytes, length);
        std::lock_guard lock(live->fetched_mutex_);
        live->fetched_.push_back({page, slice_start, Clock::now(), std::move(bytes)});
      });
    } catch (...) {
      metrics().add(kFetchFailures, 1);
      source->fail_page(page);
    }
  }

  std::mutex sources_mutex_;
  std::unordered_map<std::string, std::weak_ptr<StreamingOpusSource>> sources_;
  std::mutex slots_mutex_;
  std::jthread fetch_thread_;  // last: it starts once everything above exists
};

StreamingOpusSource::StreamingOpusSource(std::string key, StreamingOggOpusArtifact artifact)
    : key_(std::move(key)),
      artifact_(std::move(artifact)),
      info_(artifact_.info),
      source_identity_(next_source_identity.fetch_add(1)),
      created_at_(Clock::now()) {
  const auto& index = info_.seek_index;
  bool ok = !key_.empty() && artifact_.fetch_range && artifact_.encoded_size != 0 && info_.sample_rate == 48000 &&
            info_.frame_count != 0 && (info_.channels == 1 || info_.channels == 2) && !index.empty() &&
            index.front().byte_offset < artifact_.encoded_size;
  for (std::size_t k = 1; ok && k < index.size(); ++k) {
    ok = index[k].byte_offset > index[k - 1].byte_offset && index[k].byte_offset < artifact_.encoded_size &&
         index[k].granule_position >= index[k - 1].granule_position;
  }
  if (ok && info_.has_loop) ok = info_.loop_end_frame <= info_.frame_count && info_.loop_start_frame < info_.loop_end_frame;
  valid_ = ok;
  if (!valid_) failed_.store(true, std::memory_order_release);
}

void StreamingOpusSource::create_tables() {
  page_count_ = (info_.frame_count + kStreamingAudioPageFrames - 1) / kStreamingAudioPageFrames;
  page_state_ = std::make_unique<std::atomic<std::uint8_t>[]>(page_count_);
  page_slot_ = std::make_unique<std::atomic<std::int32_t>[]>(page_count_);
  retry_count_ = std::make_unique<std::atomic<std::uint8_t>[]>(page_count_);
  retry_at_ms_ = std::make_unique<std::atomic<std::int64_t>[]>(page_count_);
  for (std::uint64_t p = 0; p < page_count_; ++p) page_slot_[p].store(-1, std::memory_order_relaxed);
  tables_ready_.store(true, std::memory_order_release);
  promote(0, AudioPageState::Urgent);
  if (info_.frame_count > kStreamingAudioPageFrames) promote(1, AudioPageState::Urgent);
  if (info_.has_loop && info_.loop_start_frame < info_.frame_count) {
    const std::uint64_t span = std::min(info_.frame_count - info_.loop_start_frame, kStreamingAudioPageFrames);
    for (std::uint64_t p = info_.loop_start_frame / kStreamingAudioPageFrames;
         p <= (info_.loop_start_frame + span - 1) / kStreamingAudioPageFrames; ++p) {
      promote(p, AudioPageState::Wanted);
    }
  }
}

void StreamingOpusSource::promote(std::uint64_t page, AudioPageState target) const {
  auto& state = page_state_[page];
  std::uint8_t current = state.load(std::memory_order_acquire);
  for (;;) {
    switch (static_cast<AudioPageState>(current)) {
      case AudioPageState::Idle:
        break;
      case AudioPageState::Wanted:
        if (target != AudioPageState::Urgent) return;
        break;
      case AudioPageState::BackingOff:
        if (now_ms() < retry_at_ms_[page].load(std::memory_order_acquire)) return;
        break;
      default:
        return;  // urgent, claimed, requested and resident are never changed by a request
    }
    if (state.compare_exchange_weak(current, as_byte(target), std::memory_order_acq_rel)) return;
  }
}

void StreamingOpusSource::fail_page(std::uint64_t page) const {
  const std::uint8_t failures = retry_count_[page].load(std::memory_order_relaxed);
  retry_count_[page].store(static_cast<std::uint8_t>(std::min<int>(failures + 1, kMaxRetries)), std::memory_order_relaxed);
  retry_at_ms_[page].store(now_ms() + (std::int64_t{100} << std::min<int>(failures, 5)), std::memory_order_release);
  page_state_[page].store(as_byte(AudioPageState::BackingOff), std::memory_order_release);
}

bool StreamingOpusSource::audio_sample_at(std::uint64_t frame, std::int32_t channel, float& out) const {
  out = 0.0f;
  if (!tables_ready() || channel < 0 || static_cast<std::uint32_t>(channel) >= info_.channels || frame >= info_.frame_count) {
    return false;
  }
  const bool registered = begin_streaming_audio_realtime_read();
  bool found = false;
  if (registered) {
    SharedAudioPageCache& cache = SharedAudioPageCache::instance();
    const std::uint64_t page = frame / kStreamingAudioPageFrames;
    const std::uint64_t offset = frame % kStreamingAudioPageFrames;
    const std::int32_t s = page_slot_[page].load(std::memory_order_acquire);
    if (s >= 0 && static_cast<std::uint64_t>(s) < cache.slot_limit.load(std::memory_order_acquire)) {
      CacheSlot& slot = cache.slots[static_cast<std::size_t>(s)];
      if (slot.owner.load(std::memory_order_acquire) == this &&
          slot.owner_identity.load(std::memory_order_acquire) == source_identity_ &&
          slot.page_index.load(std::memory_order_acquire) == page && offset < slot.frame_count &&
          static_cast<std::uint32_t>(channel) < slot.channels && slot.samples) {
        out = slot.samples[offset * slot.channels + static_cast<std::uint32_t>(channel)];
        if (slot.lru_stamp.load(std::memory_order_relaxed) != read_stamp) {
          slot.lru_stamp.store(read_stamp, std::memory_order_relaxed);
        }
        ++read_hits;
        found = true;
      }
    }
    if (!found) {
      ++read_misses;
      promote(page, AudioPageState::Urgent);
    }
  }
  end_streaming_audio_realtime_read();
  return found;
}

std::uint64_t StreamingOpusSource::audio_read_frames(std::uint64_t first_frame, std::uint64_t frame_count,
                                                     std::span<float> out) const {
  const std::uint32_t channels = info_.channels;
  if (!tables_ready() || channels == 0 || first_frame >= info_.frame_count) return 0;
  frame_count = std::min({frame_count, info_.frame_count - first_frame, static_cast<std::uint64_t>(out.size() / channels)});
  const bool registered = begin_streaming_audio_realtime_read();
  std::uint64_t copied = 0;
  if (registered) {
    SharedAudioPageCache& cache = SharedAudioPageCache::instance();
    // One slot check per page, then a copy of the frames it holds.
    while (copied < frame_count) {
      const std::uint64_t frame = first_frame + copied;
      const std::uint64_t page = frame / kStreamingAudioPageFrames;
      const std::uint64_t offset = frame % kStreamingAudioPageFrames;
      const std::int32_t s = page_slot_[page].load(std::memory_order_acquire);
      bool found = false;
      if (s >= 0 && static_cast<std::uint64_t>(s) < cache.slot_limit.load(std::memory_order_acquire)) {
        CacheSlot& slot = cache.slots[static_cast<std::size_t>(s)];
        if (slot.owner.load(std::memory_order_acquire) == this &&
            slot.owner_identity.load(std::memory_order_acquire) == source_identity_ &&
            slot.page_index.load(std::memory_order_acquire) == page && offset < slot.frame_count &&
            slot.channels == channels && slot.samples) {
          const std::uint64_t take = std::min<std::uint64_t>(frame_count - copied, slot.frame_count - offset);
          std::memcpy(out.data() + copied * channels, slot.samples.get() + offset * channels, take * channels * sizeof(float));
          if (slot.lru_stamp.load(std::memory_order_relaxed) != read_stamp) {
            slot.lru_stamp.store(read_stamp, std::memory_order_relaxed);
          }
          read_hits += take * channels;
          copied += take;
          found = true;
        }
      }
      if (!found) {
        ++read_misses;
        promote(page, AudioPageState::Urgent);
        break;
      }
    }
  }
  end_streaming_audio_realtime_read();
  return copied;
}

void StreamingOpusSource::request_audio_frames(std::uint64_t first_frame, std::uint64_t frame_count, bool urgent) const {
  if (!tables_ready() || frame_count == 0 || first_frame >= info_.frame_count) return;
  const std::uint64_t last = first_frame + std::min(frame_count, info_.frame_count - first_frame) - 1;
  const AudioPageState target = urgent ? AudioPageState::Urgent : AudioPageState::Wanted;
  for (std::uint64_t page = first_frame / kStreamingAudioPageFrames; page <= last / kStreamingAudioPageFrames; ++page) {
    promote(page, target);
  }
}

std::shared_ptr<const AudioSampleSource> make_streaming_ogg_opus_source(const std::string& key,
                                                                       StreamingOggOpusArtifact artifact) {
  if (key.empty() || artifact.encoded_size == 0 || !artifact.fetch_range) return nullptr;
  return SharedAudioPageCache::instance().source_for(key, std::move(artifact));
}

StreamingAudioMetrics streaming_audio_metrics() {
  StreamingAudioMetrics out;
  std::uint64_t StreamingAudioMetrics::*const fields[] = {
      &StreamingAudioMetrics::cache_hits, &StreamingAudioMetrics::cache_misses,
      &StreamingAudioMetrics::evictions, &StreamingAudioMetrics::page_failures,
      &StreamingAudioMetrics::pages_decoded, &StreamingAudioMetrics::decoded_bytes,
      &StreamingAudioMetrics::decode_microseconds, &StreamingAudioMetrics::queue_wait_microseconds,
      &StreamingAudioMetrics::fetched_pages, &StreamingAudioMetrics::resident_bytes,
      &StreamingAudioMetrics::resident_pages, &StreamingAudioMetrics::fetch_requests,
      &StreamingAudioMetrics::fetch_retries, &StreamingAudioMetrics::requested_bytes,
      &StreamingAudioMetrics::received_bytes, &StreamingAudioMetrics::fetch_failures,
      &StreamingAudioMetrics::first_pages, &StreamingAudioMetrics::first_page_microseconds,
      &StreamingAudioMetrics::mix_blocked_buffers, &StreamingAudioMetrics::mix_missing_frames,
      &StreamingAudioMetrics::mix_missing_startup_frames, &StreamingAudioMetrics::mix_missing_loop_frames,
  };
  static_assert(std::size(fields) == std::tuple_size_v<decltype(AtomicMetrics::values)>);
  for (std::size_t k = 0; k < std::size(fields); ++k) out.*fields[k] = metrics().values[k].load(std::memory_order_relaxed);
  return out;
}

void set_streaming_audio_cache_budget(std::uint64_t bytes) { SharedAudioPageCache::instance().set_budget(bytes); }

void record_streaming_audio_mix_metrics(std::uint64_t missing_frames, std::uint64_t missing_startup_frames,
                                        std::uint64_t missing_loop_frames, bool blocked) {
  metrics().add(kMixMissingFrames, missing_frames);
  metrics().add(kMixMissingStartupFrames, missing_startup_frames);
  metrics().add(kMixMissingLoopFrames, missing_loop_frames);
  if (blocked) metrics().add(kMixBlockedBuffers, 1);
}

bool begin_streaming_audio_realtime_read() {
  if (read_depth++ > 0) return read_registered;
  SharedAudioPageCache& cache = SharedAudioPageCache::instance();
  if (cache.maintenance.load(std::memory_order_acquire)) {
    read_registered = false;
  } else {
    cache.realtime_readers.fetch_add(1, std::memory_order_acq_rel);
    if (cache.maintenance.load(std::memory_order_acquire)) {
      cache.realtime_readers.fetch_sub(1, std::memory_order_acq_rel);
      read_registered = false;
    } else {
      read_registered = true;
      read_stamp = cache.lru_clock.fetch_add(1, std::memory_order_relaxed);
    }
  }
  return read_registered;
}

void end_streaming_audio_realtime_read() {
  if (read_depth == 0) return;
  if (--read_depth == 0) {
    if (read_hits != 0) metrics().add(kCacheHits, std::exchange(read_hits, 0));
    if (read_misses != 0) metrics().add(kCacheMisses, std::exchange(read_misses, 0));
    if (read_registered) SharedAudioPageCache::instance().realtime_readers.fetch_sub(1, std::memory_order_acq_rel);
    read_registered = false;
  }
}

}  // namespace nalvo::runtime
