// Compaction: size eviction per group, then pack files rewritten one at a time so that the
// bytes no entry references any more are given back.
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <shared_mutex>
#include <unordered_map>

#include "drav_storage/local/file_io.h"
#include "drav_storage/local/immutable_bucket.h"
#include "drav_storage/local/store_log.h"
#include "drav_storage/local/thread_spread.h"
#include "drav_storage/maintenance/store_maintenance.h"

namespace drav_storage::maintenance {

namespace fs = std::filesystem;
using namespace drav_storage::local;

namespace {

drav_telemetry::Labels group_labels(std::uint8_t g) { return {{"group", std::to_string(g)}}; }

std::uint64_t payload_key(const ImmutableData& d) {
    return (static_cast<std::uint64_t>(d.pack_file) << 32) | d.pack_offset;
}

}  // namespace

std::uint64_t StoreMaintenance::packstore_total_size() {
    std::uint64_t total = 0;
    for (unsigned g = 0; g < 256; ++g) {
        auto size = store_->group(static_cast<std::uint8_t>(g)).pack_store.total_size();
        if (size) total += size.value();
    }
    return total;
}

std::optional<std::uint64_t> StoreMaintenance::compact_resume_at() {
    if (!store_->root()) return std::nullopt;
    std::error_code ec;
    File file = File::open(*store_->root() / "compact", O_RDONLY, 0, ec);
    if (ec) return std::nullopt;
    immutable_store_debug("Reading compactor resume point");
    std::uint64_t size = 0;
    if (file.size_by_seek(size) || size != 8) return std::nullopt;
    std::uint8_t bytes[8];
    if (file.pread_exact(bytes, 8, 0)) return std::nullopt;
    std::uint64_t next = 0;
    for (int i = 7; i >= 0; --i) next = (next << 8) | bytes[i];
    return next;
}

void StoreMaintenance::compact_stop() {
    stopped_.store(true);
    { std::lock_guard<std::mutex> permit(eviction_permit_); }
    { std::lock_guard<std::mutex> permit(compaction_permit_); }
}

Result<std::optional<std::uint64_t>, StoreError> StoreMaintenance::compact(std::uint64_t max_size,
                                                                           std::optional<std::uint64_t> resume_at,
                                                                           bool /*durable*/) {
    const auto start = std::chrono::steady_clock::now();
    auto finish = [&](Result<std::optional<std::uint64_t>, StoreError> result) {
        store_->instruments().record_operation("compact", result.ok(), std::chrono::steady_clock::now() - start);
        return result;
    };
    const auto& options = store_->options();
    const auto& instruments = store_->instruments().compaction;
    const std::uint64_t percentage = options.compaction_target_percentage;
    std::uint64_t product;
    if (__builtin_mul_overflow(max_size, percentage, &product)) product = UINT64_MAX;
    const std::uint64_t store_target = product / 100;
    instruments.target_size.record(store_target);
    std::uint64_t next = resume_at.value_or(256);
    if (next >= 256) {
        const std::uint64_t total = packstore_total_size();
        instruments.total_size.record(total);
        if (total < max_size) {
            immutable_store_debug("Packstore compactor skipping, current size " + std::to_string(total) + " is below threshold " +
                      std::to_string(max_size));
            return finish(std::optional<std::uint64_t>());
        }
        immutable_store_debug("Packstore compactor running, current size " + std::to_string(total) + " is above threshold " +
                  std::to_string(max_size) + " - targeting " + std::to_string(store_target) + " bytes (" +
                  std::to_string(percentage) + "% of max size)");
    }
    if (auto r = store_->prepare_to_write(); !r) {
        return finish(Err{StoreError::internal_with_context(std::move(r).error().traced(), "Failed to compact the store")});
    }
    (void)store_->deserialize_all_buckets();  // a bucket that cannot be read is passed over
    if (stopped_.load()) return finish(std::optional<std::uint64_t>());
    std::unique_lock<std::mutex> permit(compaction_permit_);
    if (next >= 256) {
        immutable_store_debug("Packstore compactor starting fresh");
        next = 0;
    } else {
        immutable_store_debug("Packstore compactor continuing, current in progress is group " + std::to_string(next));
    }
    if (stopped_.load()) return finish(std::optional<std::uint64_t>());
    const std::uint64_t group_target = store_target >> 8;
    immutable_store_debug("Packstore compactor targeting " + std::to_string(group_target) + " bytes per group");
    instruments.group_target_size.record(group_target);

    const std::uint64_t parallelism = std::max<std::uint64_t>(options.group_parallelism, 1);
    const std::size_t groups = static_cast<std::size_t>(std::min<std::uint64_t>(parallelism, 256 - next));
    spread_on_threads(groups, groups, [&, filter = options.eviction_filter](std::size_t i) {
        compact_group_packfiles(static_cast<std::uint8_t>(next + i), group_target, filter);
    });

    next += parallelism;
    if (store_->root()) {
        const fs::path resume = *store_->root() / "compact";
        if (next > 255) {
            (void)remove_file(resume);
        } else {
            // A resume file that cannot be written only makes the next pass start again.
            std::uint8_t bytes[8];
            for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(next >> (8 * i));
            (void)replace_file(resume, bytes, false);
        }
    }
    if (next > 255) return finish(std::optional<std::uint64_t>());
    const std::uint64_t total = packstore_total_size();
    immutable_store_debug("Packstore compaction complete, new total size " + std::to_string(total));
    instruments.final_size.record(total);
    return finish(std::optional<std::uint64_t>(next));
}

void StoreMaintenance::evict_group_sized(std::uint8_t g, std::uint64_t group_target, bool filter) {
    ImmutableStoreGroup& group = store_->group(g);
    const std::uint64_t count = group.fan_out.load(std::memory_order_acquire);
    std::uint64_t group_size = 0, group_payloads = 0;
    std::vector<std::uint64_t> bucket_sizes(count, 0);
    for (std::size_t b = 0; b < count; ++b) {
        BucketSlot* slot = group.existing_slot(b);
        if (!slot) continue;
        std::shared_lock<FairSharedMutex> held(slot->lock);
        if (!slot->bucket.loaded) continue;
        std::set<std::uint64_t> seen;
        for (const auto& e : slot->bucket.entries) {
            if (e.data.pack_file == 0 || !seen.insert(payload_key(e.data)).second) continue;
            bucket_sizes[b] += e.data.size_payload;
        }
        group_size += bucket_sizes[b];
        group_payloads += seen.size();
    }
    std::uint64_t evicted = 0, evicted_bytes = 0;
    if (group_size >= group_target) {
        const std::uint64_t per_bucket = group_target / std::max<std::uint64_t>(count, 1);
        immutable_store_debug("Size eviction for group " + std::to_string(g) + " targeting " + std::to_string(group_target) +
                  " bytes, currently " + std::to_string(group_size) + " bytes, target " + std::to_string(per_bucket) +
                  " per bucket");
        for (std::size_t b = 0; b < count; ++b) {
            BucketSlot* slot = group.existing_slot(b);
            if (!slot) continue;
            struct Record {
                std::uint64_t size;
                std::uint64_t last_access;
            };
            std::vector<Record> records;
            {
                std::shared_lock<FairSharedMutex> held(slot->lock);
                if (!slot->bucket.loaded) continue;
                std::unordered_map<std::uint64_t, std::size_t> at;
                for (const auto& e : slot->bucket.entries) {
                    if (e.data.pack_file == 0) continue;
                    // Content not yet on the remote keeps its payload.
                    if (filter && !(e.data.flags & flag::on_remote)) continue;
                    auto [it, inserted] = at.emplace(payload_key(e.data), records.size());
                    if (inserted) {
                        records.push_back({e.data.size_payload, e.data.load_last_access()});
                    } else {
                        records[it->second].last_access = e.data.load_last_access();
                    }
                }
            }
            std::stable_sort(records.begin(), records.end(),
                             [](const Record& a, const Record& c) { return a.last_access < c.last_access; });
            std::uint64_t cutoff = UINT64_MAX, sum = 0;
            for (const auto& r : records) {
                sum += r.size;
                const std::uint64_t left = bucket_sizes[b] > sum ? bucket_sizes[b] - sum : 0;
                if (left < per_bucket) {
                    cutoff = r.last_access;
                    break;
                }
            }
            if (records.empty()) continue;
            std::unique_lock<FairSharedMutex> held(slot->lock);
            std::set<std::uint64_t> cleared;
            for (std::uint32_t position : slot->bucket.index) {
                ImmutableStoreEntry& e = slot->bucket.entries[position];
                if (e.data.pack_file == 0 || e.data.last_access > cutoff) continue;
                if (filter && !(e.data.flags & flag::on_remote)) continue;
                if (cleared.insert(payload_key(e.data)).second) {
                    ++evicted;
                    evicted_bytes += e.data.size_payload;
                }
                e.data.pack_file = 0;
                e.data.pack_offset = 0;
            }
            group.dirty[b].store(1, std::memory_order_release);
        }
        // The cleared locations reach the bucket files with the group's delayed write, or
        // sooner, durably, before any pack file of the group is emptied.
        if (evicted > 0) store_->schedule_delayed_write(g);
        if (evicted > 0) {
            immutable_store_debug("Size evicted for group " + std::to_string(g) + " with " + std::to_string(evicted) + " of " +
                      std::to_string(group_payloads) + " payloads, " + std::to_string(evicted_bytes) + " of " +
                      std::to_string(group_size) + " bytes orphaned in pack store");
        } else {
            immutable_store_debug("Size eviction for group " + std::to_string(g) + " did not evict anything");
        }
    } else {
        immutable_store_debug("Size eviction for group " + std::to_string(g) + " skipped, currently " + std::to_string(group_size) +
                  " bytes, target " + std::to_string(group_target));
    }
    immutable_store_debug("Packstore compactor evicted " + std::to_string(evicted) + " fragments, " +
              std::to_string(evicted_bytes) + " bytes for group " + std::to_string(g));
    const auto& instruments = store_->instruments().compaction;
    instruments.group_evicted_count.add(evicted, group_labels(g));
    instruments.group_evicted_size.record(evicted_bytes, group_labels(g));
}

void StoreMaintenance::compact_group_packfiles(std::uint8_t g, std::uint64_t group_target, bool filter) {
    evict_group_sized(g, group_target, filter);
    ImmutableStoreGroup& group = store_->group(g);
    // Copies go to new pack files; only the files there were at the start are rewritten, so a
    // pass that cannot move payloads (a full disk) still ends.
    const std::uint32_t existing = static_cast<std::uint32_t>(group.pack_store.pack_file_count());
    for (std::uint32_t p = 1; p <= existing; ++p) {
        auto size = group.pack_store.total_size();
        if (size && size.value() < group_target) {
            immutable_store_debug("Packstore compactor complete group " + std::to_string(g) + ", current size " +
                      std::to_string(size.value()) + " below target size " + std::to_string(group_target));
            return;
        }
        // No obliteration of the group's content runs from here until p is emptied or given up.
        std::unique_lock<std::mutex> relocation(group.relocation_lock);
        if (!every_bucket_loaded(g)) {
            // A bucket file that could not be read may name any pack file: none can be emptied.
            store_log(LogLevel::Warn, immutable_store_log_target,
                      "Packstore compactor skips group " + std::to_string(g) + ": a bucket file could not be read");
            return;
        }
        auto sealed = group.pack_store.seal(p);
        if (!sealed) {
            immutable_store_debug("Packstore compactor complete group " + std::to_string(g) + ", no more packfiles");
            return;
        }
        immutable_store_debug("Packstore compactor running on group " + std::to_string(g) + " packfile " + std::to_string(p) +
                  " size " + std::to_string(sealed.value()));
        const std::uint64_t count = group.fan_out.load(std::memory_order_acquire);
        std::vector<BucketCopies> copies(count);
        bool all_copied = true;
        std::uint64_t moved = 0;
        std::set<std::uint32_t> written;
        for (std::size_t b = 0; b < count; ++b) {
            copies[b] = copy_bucket_payloads(g, b, p, sealed.value());
            all_copied = all_copied && copies[b].complete;
            for (const auto& m : copies[b].moved) {
                written.insert(m.to.pack_file);
                moved += m.to.size_payload;
            }
        }
        // The copies reach the disk before any entry names them.
        for (std::uint32_t id : written) {
            if (!all_copied) break;
            if (auto flushed = group.pack_store.flush(id, true); !flushed) {
                store_log(LogLevel::Warn, immutable_store_log_target,
                          "Failed to sync packfile " + std::to_string(id) + " for compaction: " + flushed.error().display());
                all_copied = false;
            }
        }
        if (!all_copied) {
            // Every entry keeps its place in p for a later pass; the copies are erased, so that
            // no second copy of any content lingers in the group's pack files.
            for (const auto& bucket : copies) {
                for (const auto& m : bucket.moved) erase_copy(group, m.to);
            }
            store_log(LogLevel::Warn, immutable_store_log_target,
                      "Packstore compactor could not move every payload of group " + std::to_string(g) + " packfile " +
                          std::to_string(p) + "; it stays sealed for a later pass");
            immutable_store_debug("Packstore compactor finished group " + std::to_string(g) + " packfile " + std::to_string(p) +
                      ", " + std::to_string(sealed.value()) + " -> 0 bytes");
            store_->instruments().compaction.group_final_total_size.record(0, group_labels(g));
            continue;
        }
        for (std::size_t b = 0; b < count; ++b) adopt_copies(g, b, p, copies[b]);
        // Pack file p is emptied only when nothing still needs its bytes, and only after the
        // entries that point at the copies are on disk: whatever `durable` says, a crash must
        // not leave a bucket file naming bytes that are gone. A bucket emptied meanwhile has
        // its file removed by that flush, so no file on disk names p any more either.
        bool safe = !group_still_names(g, p);
        if (safe && store_->root()) {
            auto flushed = store_->flush_all(true);
            if (!flushed) {
                store_log(LogLevel::Warn, immutable_store_log_target,
                          "Packstore compactor keeps packfile " + std::to_string(p) + " of group " + std::to_string(g) +
                              ": " + flushed.error().display());
                safe = false;
            }
            safe = safe && !group_still_names(g, p);
        }
        if (safe) {
            immutable_store_debug("Packstore compactor group " + std::to_string(g) + " truncating packfile " + std::to_string(p));
            (void)group.pack_store.truncate(p);
            std::erase_if(group.left_behind, [&](const auto& item) { return item.second.pack_file == p; });
        } else {
            // The moved payloads' old bytes stay in p while bucket files may still name them;
            // an obliteration of the moved content erases them too.
            for (const auto& bucket : copies) {
                for (const auto& m : bucket.moved) group.left_behind[{m.to.pack_file, m.to.pack_offset}] = m.from;
            }
            store_log(LogLevel::Warn, immutable_store_log_target,
                      "Packstore compactor keeps packfile " + std::to_string(p) + " of group " + std::to_string(g) +
                          " sealed for a later pass");
        }
        immutable_store_debug("Packstore compactor finished group " + std::to_string(g) + " packfile " + std::to_string(p) + ", " +
                  std::to_string(sealed.value()) + " -> " + std::to_string(moved) + " bytes");
        store_->instruments().compaction.group_final_total_size.record(moved, group_labels(g));
    }
}

bool StoreMaintenance::every_bucket_loaded(std::uint8_t g) {
    if (!store_->root()) return true;
    ImmutableStoreGroup& group = store_->group(g);
    const std::uint64_t count = group.fan_out.load(std::memory_order_acquire);
    for (std::size_t b = 0; b < count; ++b) {
        BucketSlot* slot = group.existing_slot(b);
        if (!slot) return false;
        std::shared_lock<FairSharedMutex> held(slot->lock);
        if (!slot->bucket.loaded) return false;
    }
    return true;
}

bool StoreMaintenance::group_still_names(std::uint8_t g, std::uint32_t p) {
    ImmutableStoreGroup& group = store_->group(g);
    const bool on_disk = store_->root().has_value();
    const std::uint64_t count = group.fan_out.load(std::memory_order_acquire);
    for (std::size_t b = 0; b < 256; ++b) {
        BucketSlot* slot = group.existing_slot(b);
        // A bucket whose file could not be loaded may still name p: nothing proves otherwise.
        if (!slot) {
            if (on_disk && b < count) return true;
            continue;
        }
        std::shared_lock<FairSharedMutex> held(slot->lock);
        if (on_disk && b < count && !slot->bucket.loaded) return true;
        for (const auto& e : slot->bucket.entries) {
            if (e.data.pack_file == p) return true;
        }
    }
    return false;
}

void StoreMaintenance::erase_copy(ImmutableStoreGroup& group, const PayloadRange& copy) {
    if (auto erased = group.pack_store.obliterate(copy.pack_file, copy.pack_offset, copy.size_payload); !erased) {
        store_log(LogLevel::Warn, immutable_store_log_target,
                  "Failed to erase unused compaction copy in packfile " + std::to_string(copy.pack_file) + " offset " +
                      std::to_string(copy.pack_offset) + ": " + erased.error().display());
    }
}

StoreMaintenance::BucketCopies StoreMaintenance::copy_bucket_payloads(std::uint8_t g, std::size_t b, std::uint32_t p,
                                                                      std::uint64_t sealed_size) {
    ImmutableStoreGroup& group = store_->group(g);
    BucketCopies result;
    BucketSlot* slot = group.existing_slot(b);
    if (!slot) return result;
    // Only the entries that name p, in index order.
    std::vector<ImmutableStoreEntry> copy;
    {
        std::shared_lock<FairSharedMutex> held(slot->lock);
        for (std::uint32_t position : slot->bucket.index) {
            const ImmutableStoreEntry& e = slot->bucket.entries[position];
            if (e.data.pack_file == p) copy.push_back(e);
        }
    }
    const std::array<std::uint8_t, 32>* last_hash = nullptr;
    for (const auto& e : copy) {
        // Entries of equal hash hold the same content: the first copy serves all of them.
        if (last_hash && *last_hash == e.hash) continue;
        if (static_cast<std::uint64_t>(e.data.pack_offset) + e.data.size_payload > sealed_size) {
            // Bytes past the end of p are gone: the entry loses its location.
            result.gone.insert({e.hash, e.data.pack_offset});
            continue;
        }
        auto payload = group.pack_store.load(p, e.data.pack_offset, e.data.size_payload);
        if (!payload) {
            store_log(LogLevel::Warn, immutable_store_log_target,
                      "Failed to load data for compaction: packfile " + std::to_string(p) + " offset " +
                          std::to_string(e.data.pack_offset) + " payload size " + std::to_string(e.data.size_payload) +
                          ": " + payload.error().display());
            result.complete = false;
            continue;
        }
        auto location = group.pack_store.store(payload.value());
        if (!location) {
            store_log(LogLevel::Warn, immutable_store_log_target,
                      "Failed to store data for compaction: " + location.error().display());
            result.complete = false;
            continue;
        }
        ImmutableData data = e.data;
        data.pack_file = location.value().pack_file;
        data.pack_offset = location.value().pack_offset;
        result.moved.push_back({e.hash, data, PayloadRange{p, e.data.pack_offset, e.data.size_payload},
                                PayloadRange{data.pack_file, data.pack_offset, data.size_payload}});
        last_hash = &e.hash;
    }
    return result;
}

void StoreMaintenance::adopt_copies(std::uint8_t g, std::size_t b, std::uint32_t p, const BucketCopies& copies) {
    ImmutableStoreGroup& group = store_->group(g);
    BucketSlot* slot = group.existing_slot(b);
    if (!slot) return;
    std::unique_lock<FairSharedMutex> held(slot->lock);
    ImmutableStoreBucket& bucket = slot->bucket;
    std::vector<bool> adopted(copies.moved.size(), false);
    bool changed = false;
    for (std::uint32_t position : bucket.index) {
        ImmutableStoreEntry& e = bucket.entries[position];
        if (e.data.pack_file != p) continue;
        auto m = std::find_if(copies.moved.begin(), copies.moved.end(),
                              [&](const MovedPayload& x) { return x.hash == e.hash; });
        if (m != copies.moved.end()) {
            e.data.assign_deduplicated_payload(m->data);
            adopted[static_cast<std::size_t>(m - copies.moved.begin())] = true;
            changed = true;
        } else if (copies.gone.count({e.hash, e.data.pack_offset})) {
            e.data.pack_file = 0;
            e.data.pack_offset = 0;
            changed = true;
        }
    }
    if (changed) group.dirty[b].store(1, std::memory_order_release);
    for (std::size_t i = 0; i < copies.moved.size(); ++i) {
        const MovedPayload& m = copies.moved[i];
        if (adopted[i]) {
            // Old bytes of an earlier move that an obliteration must also erase follow the copy.
            auto stale = group.left_behind.extract({m.from.pack_file, m.from.pack_offset});
            if (!stale.empty()) {
                stale.key() = {m.to.pack_file, m.to.pack_offset};
                group.left_behind.insert(std::move(stale));
            }
        } else {
            // Nothing took the copy (its entries were removed or obliterated meanwhile): it would
            // be a stray second copy of the content.
            erase_copy(group, m.to);
        }
    }
}

}  // namespace drav_storage::maintenance
