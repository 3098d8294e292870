// A read of an object whose top list comes from the input: the claimed size (the first eight
// bytes, little-endian), then 40-byte entries whose hash byte 0 picks one of a few stored
// leaves or lists (so that real children are reached) and whose offsets are the input's.
// A read either fails or gives exactly the claimed bytes, each piece the child's own; it never
// ends the process, and never takes memory the stored fragments cannot justify.
#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "../content/memory_store.h"
#include "drav_base/runtime/runtime.h"
#include "drav_storage/content_hash/hash.h"
#include "drav_storage/fragment/fragment_list.h"
#include "drav_storage/read/read_object.h"

namespace {

using namespace drav_storage;

drav_base::Context context_of(std::uint8_t b) {
    drav_base::Context c;
    c.bytes.fill(b);
    return c;
}

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(generator());
    return out;
}

struct Stored {
    drav_base::Address address;
    std::vector<std::uint8_t> content;  // empty for a list
};

struct World {
    std::shared_ptr<content_test::MemoryStore> store = std::make_shared<content_test::MemoryStore>();
    drav_base::Context partition = context_of(1);
    drav_base::Context context = context_of(7);
    std::vector<Stored> children;

    drav_base::Address put(const std::vector<std::uint8_t>& bytes, std::uint32_t flags, std::uint64_t size) {
        const drav_base::Address address(hash::hash_slice(bytes), context);
        store->insert(partition, address, Fragment{flags, static_cast<std::uint32_t>(bytes.size()), size},
                      SharedBytes(bytes));
        return address;
    }
    World() {
        for (std::size_t length : {1u, 7u, 100u, 4096u}) {
            auto bytes = random_bytes(length, static_cast<std::uint32_t>(length));
            children.push_back({put(bytes, 0, length), bytes});
        }
        // A list of the first two leaves, as a list one level up would name it at offset 0.
        std::vector<std::uint8_t> list(2 * FRAGMENT_LIST_ENTRY_SIZE);
        FragmentListEntry{children[0].address.hash, 0}.write_to(list.data());
        FragmentListEntry{children[1].address.hash, 1}.write_to(list.data() + FRAGMENT_LIST_ENTRY_SIZE);
        children.push_back({put(list, FLAG_FRAGMENTED, 8), {}});
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8 + FRAGMENT_LIST_ENTRY_SIZE) return 0;
    // A store of its own for every input: what one input stores never reaches the next.
    World w;
    std::uint64_t claim = 0;
    for (int i = 0; i < 8; ++i) claim |= std::uint64_t{data[i]} << (8 * i);
    std::vector<std::uint8_t> list(data + 8, data + size);
    const std::size_t n = list.size() / FRAGMENT_LIST_ENTRY_SIZE;
    for (std::size_t k = 0; k < n; ++k) {
        std::uint8_t* entry = list.data() + k * FRAGMENT_LIST_ENTRY_SIZE;
        const Stored& child = w.children[entry[0] % w.children.size()];
        std::memcpy(entry, child.address.hash.bytes.data(), 32);
    }
    const drav_base::Address top = w.put(list, FLAG_FRAGMENTED, claim);
    auto got = drav_base::runtime::block_on(read::read(w.store, w.partition, top, ReadOptions{}, nullptr));
    if (!got) return 0;
    const SharedBytes& bytes = got.value();
    if (bytes.size() != claim) std::abort();
    if (claim == 0) return 0;  // nothing is read for an empty object, so its list is not looked at
    // Each leaf entry's bytes are the leaf's own.
    const FragmentListView entries(std::span<const std::uint8_t>(list.data(), list.size()));
    for (std::size_t k = 0; k < n; ++k) {
        const Stored& child = w.children[data[8 + k * FRAGMENT_LIST_ENTRY_SIZE] % w.children.size()];
        if (child.content.empty()) continue;
        const std::uint64_t at = entries.offset(k);
        if (at + child.content.size() > bytes.size() ||
            std::memcmp(bytes.data() + at, child.content.data(), child.content.size()) != 0)
            std::abort();
    }
    return 0;
}
