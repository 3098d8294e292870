#pragma once
// Where one group of the local immutable store stands on disk, as its flushes see it: one value,
// read and changed as a whole, that says which writes the group's next flush makes, and that
// moves only along the transitions the crash-safe write order allows.
//
//   state               on disk                                   the next flush that writes
//   ------------------  ----------------------------------------  --------------------------------
//   unread              not looked at yet                         nothing (the group is set up first)
//   absent              no group folder: nothing was ever written  makes the folder and its level
//                                                                  marker, synced, then the buckets
//   unmarked            a folder without a level marker (an        commits a level: buckets through
//                       opening would read 256 buckets)            ".new" names, then the marker
//   older_layout        256 buckets, bucket files of version 4,    the dirty buckets, in place; it
//                       no marker                                  never changes its count
//   committed           the marker names the bucket count,        the dirty buckets
//                       durably
//   committed_unsynced  the same, the marker not synced yet        the dirty buckets; a durable
//                                                                  flush syncs the marker
//   split               the count grew in memory beyond the        commits the new count as for
//                       marker's (`level`), not yet on disk        unmarked, rewriting every bucket
//                                                                  below the old count
//
// Transitions (anything else keeps the state as it is):
//
//   unread -> absent | unmarked | committed         the group's markers read (set_up)
//   absent | unmarked -> older_layout               the store turns out to be of version 4
//   committed | committed_unsynced -> split          the group grew (absent and unmarked grow
//                                                    without a state of their own: the commit
//                                                    they wait for names whatever count they have)
//   absent -> committed                              its folder and marker made, synced
//   absent | unmarked | split -> committed           a level committed durably (level_committed)
//                             -> committed_unsynced  ... or without a sync
//   committed_unsynced -> committed                  the marker synced (marker_synced)
//
// While a level commit waits (absent, unmarked, split), no bucket file may be written under its
// final name outside the commit: after a crash the count on disk would read it as holding only
// part of its entries.
#include <atomic>
#include <cstdint>

namespace drav_storage::local {

enum class GroupDisk : std::uint8_t { unread, absent, unmarked, older_layout, committed, committed_unsynced, split };

class GroupDiskState {
public:
    struct Value {
        GroupDisk state = GroupDisk::unread;
        // The bucket count the level marker names (0 when there is none).
        std::uint32_t level = 0;

        bool set_up() const { return state != GroupDisk::unread; }
        // The next flush commits a level before it writes any bucket file.
        bool awaits_level_commit() const {
            return state == GroupDisk::absent || state == GroupDisk::unmarked || state == GroupDisk::split;
        }
        // A bucket file may be written under its final name outside a level commit.
        bool buckets_in_place() const {
            return state == GroupDisk::committed || state == GroupDisk::committed_unsynced ||
                   state == GroupDisk::older_layout;
        }
        bool marker_unsynced() const { return state == GroupDisk::committed_unsynced; }
        // The version word of the group's bucket files.
        std::uint32_t bucket_file_version() const { return state == GroupDisk::older_layout ? 4 : 5; }
    };

    Value load() const { return unpack(word_.load(std::memory_order_acquire)); }

    // The group's markers read: a marker naming `level`, no folder at all, or a folder without a
    // marker.
    void set_up(GroupDisk state, std::uint32_t level = 0) {
        move([&](Value v) { return v.state == GroupDisk::unread ? Value{state, level} : v; });
    }
    void older_layout() {
        move([](Value v) {
            const bool unmarked = v.state == GroupDisk::absent || v.state == GroupDisk::unmarked;
            return unmarked ? Value{GroupDisk::older_layout, 0} : v;
        });
    }
    void grown() {
        move([](Value v) {
            const bool committed = v.state == GroupDisk::committed || v.state == GroupDisk::committed_unsynced;
            return committed ? Value{GroupDisk::split, v.level} : v;
        });
    }
    void level_committed(std::uint32_t level, bool synced) {
        move([&](Value v) {
            if (!v.awaits_level_commit()) return v;
            return Value{synced ? GroupDisk::committed : GroupDisk::committed_unsynced, level};
        });
    }
    void marker_synced() {
        move([](Value v) { return v.state == GroupDisk::committed_unsynced ? Value{GroupDisk::committed, v.level} : v; });
    }

private:
    static std::uint64_t pack(Value v) { return static_cast<std::uint64_t>(v.state) | (std::uint64_t{v.level} << 8); }
    static Value unpack(std::uint64_t w) {
        return Value{static_cast<GroupDisk>(w & 0xff), static_cast<std::uint32_t>(w >> 8)};
    }
    template <class Next>
    void move(Next next) {
        std::uint64_t seen = word_.load(std::memory_order_acquire);
        while (!word_.compare_exchange_weak(seen, pack(next(unpack(seen))), std::memory_order_acq_rel)) {
        }
    }

    std::atomic<std::uint64_t> word_{0};
};

}  // namespace drav_storage::local
