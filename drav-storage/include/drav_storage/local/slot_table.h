#pragma once
// 256 slots created on first use: the bucket slots of a group of a local store, and the groups
// of a store. A slot is kept until the table goes, so that a lookup reaches it without a lock;
// two threads that create the same slot at once both get the one that was published first.

#include <array>
#include <atomic>
#include <cstddef>

namespace drav_storage::local {

template <class Slot>
class SlotTable {
public:
    SlotTable() = default;
    ~SlotTable() {
        for (auto& s : slots_) delete s.load(std::memory_order_acquire);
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
        Slot* existing = slots_[b].load(std::memory_order_acquire);
        if (existing) return *existing;
        Slot* fresh = make();
        if (slots_[b].compare_exchange_strong(existing, fresh, std::memory_order_acq_rel)) return *fresh;
        delete fresh;
        return *existing;
    }
    // The slot of bucket b when it was ever created.
    Slot* existing(std::size_t b) const { return slots_[b].load(std::memory_order_acquire); }

private:
    std::array<std::atomic<Slot*>, 256> slots_{};
};

}  // namespace drav_storage::local
