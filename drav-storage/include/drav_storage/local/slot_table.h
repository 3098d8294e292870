#pragma once
// 256 slots created on first use: the bucket slots of a group of a local store, and the groups
// of a store. A slot is kept until the table goes, so that a lookup reaches it without a lock;
// two threads that create the same slot at once both get the one that was published first.
// Beside them, the per-bucket marks of a group (dirty, unsynced), made at the first mark.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace drav_storage::local {

// The slots lie in runs of 16 made on first use: a group of a small store uses one bucket of
// its 256, and a call that reads a record from nearly every group makes every group at once,
// so a whole table per group would be most of the memory (and first page touches) such a call
// makes before its first bucket is read.
template <class Slot>
class SlotTable {
public:
    SlotTable() = default;
    ~SlotTable() {
        for (auto& run : runs_) {
            Run* r = run.load(std::memory_order_acquire);
            if (!r) continue;
            for (auto& s : *r) delete s.load(std::memory_order_acquire);
            delete r;
        }
    }
    SlotTable(const SlotTable&) = delete;
    SlotTable& operator=(const SlotTable&) = delete;

    // The slot of bucket b, created on first use.
    Slot& get(std::size_t b) {
        return get(b, [] { return new Slot(); });
    }
    // The slot b, made by `make` (which returns a new `Slot*` and has no other effect) on first
    // use.
    template <class Make>
    Slot& get(std::size_t b, Make&& make) {
        std::atomic<Slot*>& at = run(b / kRun)[b % kRun];
        Slot* existing = at.load(std::memory_order_acquire);
        if (existing) return *existing;
        Slot* fresh = make();
        if (at.compare_exchange_strong(existing, fresh, std::memory_order_acq_rel)) return *fresh;
        delete fresh;
        return *existing;
    }
    // Hands slot b over to the caller, leaving it not created; for a table no other thread uses.
    Slot* release(std::size_t b) {
        Run* r = runs_[b / kRun].load(std::memory_order_acquire);
        return r ? (*r)[b % kRun].exchange(nullptr, std::memory_order_acq_rel) : nullptr;
    }
    // The slot of bucket b when it was ever created.
    Slot* existing(std::size_t b) const {
        const Run* r = runs_[b / kRun].load(std::memory_order_acquire);
        return r ? (*r)[b % kRun].load(std::memory_order_acquire) : nullptr;
    }

private:
    static constexpr std::size_t kRun = 16;
    using Run = std::array<std::atomic<Slot*>, kRun>;

    Run& run(std::size_t i) {
        Run* existing = runs_[i].load(std::memory_order_acquire);
        if (existing) return *existing;
        Run* fresh = new Run();
        if (runs_[i].compare_exchange_strong(existing, fresh, std::memory_order_acq_rel)) return *fresh;
        delete fresh;
        return *existing;
    }

    std::array<std::atomic<Run*>, 256 / kRun> runs_{};
};

// One mark a bucket (0 or 1), all 0 until the first is taken to be set: a group that is only
// read never makes them. Reading a mark through `set`/`any` makes nothing; taking one with []
// (to set it, or to hand it to a write that clears it on failure) makes the group's marks.
class BucketMarks {
public:
    BucketMarks() = default;
    ~BucketMarks() { delete marks_.load(std::memory_order_acquire); }
    BucketMarks(const BucketMarks&) = delete;
    BucketMarks& operator=(const BucketMarks&) = delete;

    std::atomic<std::uint8_t>& operator[](std::size_t b) { return made()[b]; }
    bool set(std::size_t b) const {
        const Marks* m = marks_.load(std::memory_order_acquire);
        return m && (*m)[b].load(std::memory_order_acquire) != 0;
    }
    bool any() const {
        const Marks* m = marks_.load(std::memory_order_acquire);
        if (!m) return false;
        for (const auto& mark : *m) {
            if (mark.load(std::memory_order_acquire)) return true;
        }
        return false;
    }

private:
    using Marks = std::array<std::atomic<std::uint8_t>, 256>;

    Marks& made() {
        Marks* existing = marks_.load(std::memory_order_acquire);
        if (existing) return *existing;
        Marks* fresh = new Marks();
        if (marks_.compare_exchange_strong(existing, fresh, std::memory_order_acq_rel)) return *fresh;
        delete fresh;
        return *existing;
    }

    std::atomic<Marks*> marks_{nullptr};
};

}  // namespace drav_storage::local
