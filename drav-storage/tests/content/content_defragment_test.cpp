// Defragmentation of hand-built fragment trees: the checks of the tree walk (sizes, offsets,
// depth, lists that disagree), the window arithmetic and checks of the in-memory reassembly,
// the file and mapping writers, and damaged objects, which fail every read and never come
// back as content.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>

#include "drav_base/runtime/channel.h"
#include "drav_storage/compression/compress.h"
#include "drav_storage/content_hash/hash.h"
#include "drav_storage/defragment/fragment_walk.h"
#include "drav_storage/defragment/list_bounds.h"
#include "drav_storage/defragment/pipeline.h"
#include "drav_storage/defragment/reused_leaves.h"
#include "drav_storage/fragment/fragment_list.h"
#include "drav_storage/read/read_into_file.h"
#include "drav_storage/read/read_object.h"
#include "drav_storage/write/write_content.h"
#include "memory_store.h"
#include "read_support.h"
#include "test_support.h"

namespace {

using namespace drav_storage;
using content_test::FakeSession;
using content_test::MemoryStore;
using content_test::run;
namespace rt = drav_base::runtime;
namespace fs = std::filesystem;
namespace kinds = drav_base::error;
using defragment::LeafReference;

drav_base::Context context_of(std::uint8_t b) {
    drav_base::Context c;
    c.bytes.fill(b);
    return c;
}

const drav_base::Context kPartition = context_of(1);
const drav_base::Context kContext = context_of(7);

std::vector<std::uint8_t> bytes_of(const SharedBytes& b) { return {b.data(), b.data() + b.size()}; }

// Builds fragment trees by hand in a memory store: raw leaves and lists of any shape.
class TreeBuilder {
public:
    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();

    drav_base::Address leaf(const std::vector<std::uint8_t>& content) {
        const drav_base::Address address(hash::hash_slice(content), kContext);
        store->insert(kPartition, address,
                      Fragment{0, static_cast<std::uint32_t>(content.size()), content.size()}, SharedBytes(content));
        return address;
    }
    // A list of (child, offset) entries covering `size` bytes, with `tail` bytes that fill no entry.
    // Lists of equal bytes share their address, and so their record.
    drav_base::Address list(const std::vector<std::pair<drav_base::Address, std::uint64_t>>& entries,
                            std::uint64_t size, std::size_t tail = 0) {
        std::vector<std::uint8_t> bytes(entries.size() * FRAGMENT_LIST_ENTRY_SIZE + tail, 0xAB);
        for (std::size_t i = 0; i < entries.size(); ++i)
            FragmentListEntry{entries[i].first.hash, entries[i].second}.write_to(bytes.data() +
                                                                                 i * FRAGMENT_LIST_ENTRY_SIZE);
        const drav_base::Address address(hash::hash_slice(bytes), kContext);
        store->insert(kPartition, address, Fragment{FLAG_FRAGMENTED, static_cast<std::uint32_t>(bytes.size()), size},
                      SharedBytes(bytes));
        return address;
    }
    read::LoadedFragment loaded(const drav_base::Address& address) {
        auto record = store->record(kPartition, address);
        return {record->header, *record->payload};
    }
    defragment::LoadInputs inputs() const { return {ReadOptions{}, store, kPartition, nullptr}; }
};

struct Walked {
    Status<StorageError> result;
    std::vector<LeafReference> leaves;
};

rt::Task<Walked> walk(defragment::LoadInputs inputs, drav_base::Address top, read::LoadedFragment loaded) {
    auto [sender, receiver] = rt::bounded_channel<LeafReference>(defragment::LEAF_CHANNEL_CAPACITY);
    auto walker = rt::spawn(defragment::walk_fragment_tree(inputs, top, std::move(loaded), std::move(sender)));
    std::vector<LeafReference> leaves;
    while (auto leaf = co_await receiver.recv()) leaves.push_back(*leaf);
    Status<StorageError> result = co_await walker;
    co_return Walked{std::move(result), std::move(leaves)};
}

Walked walk_tree(TreeBuilder& tree, const drav_base::Address& top) {
    return run(walk(tree.inputs(), top, tree.loaded(top)));
}

TEST(TreeWalk, LeafSizesAndOffsetsAreChecked) {
    TreeBuilder tree;
    const auto a = tree.leaf(content_test::random_bytes(10, 1));
    const auto b = tree.leaf(content_test::random_bytes(10, 2));
    const auto c = tree.leaf(content_test::random_bytes(10, 3));
    const std::uint64_t near_end = UINT64_MAX - 9;
    struct Case {
        const char* name;
        drav_base::Address top;
        std::size_t sent;
        const char* failure;  // none: success
    };
    const Case cases[] = {
        {"one entry at any offset", tree.list({{a, 100}}, 50), 1, nullptr},
        {"a leaf of one fragment", tree.list({{a, 0}}, 262144), 1, nullptr},
        {"a leaf one byte over", tree.list({{b, 0}}, 262145), 0,
         "fragment list chunk size 262145 exceeds FRAGMENT_SIZE_THRESHOLD 262144"},
        {"equal offsets", tree.list({{a, 0}, {b, 10}, {c, 10}}, 30), 1, "fragment list chunk has zero size"},
        {"last entry at the window end", tree.list({{a, 0}, {b, 20}}, 20), 1, "fragment list chunk has zero size"},
        {"last entry beyond the window end", tree.list({{a, 0}, {b, 25}}, 20), 1,
         "fragment list offset_content is not strictly increasing inside content window"},
        {"window end overflows", tree.list({{a, near_end}}, 10), 0,
         "fragment list base_offset + total_content_size overflows u64"},
        {"trailing bytes are ignored", tree.list({{a, 0}}, 10, 39), 1, nullptr},
        {"no whole entry and nothing to cover", tree.list({}, 0, 39), 0, nullptr},
        {"no whole entry for bytes to cover", tree.list({}, 5, 38), 0, "fragment lists cover 0 bytes of an object of 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Walked walked = walk_tree(tree, c.top);
        EXPECT_EQ(walked.leaves.size(), c.sent);
        if (c.failure) {
            ASSERT_FALSE(walked.result);
            EXPECT_EQ(walked.result.error().message(), c.failure);
        } else {
            EXPECT_TRUE(walked.result) << walked.result.error().message();
        }
    }
    Walked one = walk_tree(tree, tree.list({{a, 100}}, 50));
    ASSERT_EQ(one.leaves.size(), 1u);
    EXPECT_EQ(one.leaves[0].offset, 100u);
    EXPECT_EQ(one.leaves[0].size, 50u);
    EXPECT_EQ(one.leaves[0].address, a);
}

TEST(TreeWalk, NestingIsBoundedAtLevelNine) {
    TreeBuilder tree;
    const auto content = content_test::random_bytes(64, 4);
    for (const auto& [lists, failure] : std::vector<std::pair<int, const char*>>{
             {10, nullptr}, {11, "fragment tree recursion depth exceeded 8"}}) {
        drav_base::Address top = tree.leaf(content);
        for (int i = 0; i < lists; ++i) top = tree.list({{top, 0}}, content.size());
        Walked walked = walk_tree(tree, top);
        if (failure) {
            ASSERT_FALSE(walked.result);
            EXPECT_EQ(walked.result.error().message(), failure);
        } else {
            ASSERT_TRUE(walked.result) << walked.result.error().message();
            ASSERT_EQ(walked.leaves.size(), 1u);
        }
    }
}

TEST(TreeWalk, MissingChildListFailsAfterTheLeavesBeforeIt) {
    TreeBuilder tree;
    const auto a = tree.leaf(content_test::random_bytes(50, 5));
    const auto b = tree.leaf(content_test::random_bytes(50, 6));
    const auto first = tree.list({{a, 0}, {b, 50}}, 100);
    const drav_base::Address missing(hash::hash_slice(std::string_view("never stored")), kContext);
    const auto third = tree.list({{a, 200}, {b, 250}}, 100);
    Walked walked = walk_tree(tree, tree.list({{first, 0}, {missing, 100}, {third, 200}}, 300));
    EXPECT_EQ(walked.leaves.size(), 2u);
    ASSERT_FALSE(walked.result);
    EXPECT_TRUE(walked.result.error().get<kinds::AddressNotFound>());
}

TEST(TreeWalk, ListsThatDisagreeWithTheirParentAreRefused) {
    TreeBuilder tree;
    const auto a = tree.leaf(content_test::random_bytes(50, 7));
    const auto b = tree.leaf(content_test::random_bytes(50, 8));
    const auto first = tree.list({{a, 0}, {b, 50}}, 100);
    // Named at 100 by the parent, but its leaves start at 120: 20 bytes would belong to no leaf.
    const auto second = tree.list({{a, 120}, {b, 170}}, 80);
    Walked gap = walk_tree(tree, tree.list({{first, 0}, {second, 100}}, 200));
    ASSERT_FALSE(gap.result);
    EXPECT_EQ(gap.result.error().message(),
              "fragment lists do not cover the object contiguously: leaf at 120 where 100 was expected");
    // A child longer than its share ends past the object's end.
    const auto longer = tree.list({{a, 100}, {b, 150}}, 120);
    Walked overlong = walk_tree(tree, tree.list({{first, 0}, {longer, 100}}, 200));
    ASSERT_FALSE(overlong.result);
    EXPECT_EQ(overlong.result.error().message(), "fragment lists cover 220 bytes of an object of 200");
}

// Reads through the in-memory reassembly, counting the store's loads.
struct Windowed {
    Result<SharedBytes, StorageError> bytes;
    int loads;
};

Windowed read_window(TreeBuilder& tree, const drav_base::Address& top, std::uint64_t start, std::uint64_t end) {
    const int before = tree.store->gets;
    auto bytes = run(read::read(tree.store, kPartition, top, ReadOptions{}, nullptr, read::ByteRange{start, end}));
    return {std::move(bytes), tree.store->gets - before};
}

TEST(InMemoryReassembly, LoadsOnlyTheLeavesTheWindowTouches) {
    TreeBuilder tree;
    std::vector<std::uint8_t> content;
    std::vector<std::pair<drav_base::Address, std::uint64_t>> entries;
    for (std::uint32_t i = 0; i < 5; ++i) {
        const auto piece = content_test::random_bytes(100, 10 + i);
        entries.emplace_back(tree.leaf(piece), content.size());
        content.insert(content.end(), piece.begin(), piece.end());
    }
    const auto top = tree.list(entries, content.size());
    struct Case {
        std::uint64_t start, end;
        int loads;  // the top list and the leaves
    };
    for (const Case c : {Case{0, 500, 6}, Case{150, 320, 4}, Case{200, 250, 2}, Case{199, 200, 2}, Case{99, 101, 3}}) {
        Windowed got = read_window(tree, top, c.start, c.end);
        ASSERT_TRUE(got.bytes) << got.bytes.error().message();
        EXPECT_EQ(bytes_of(got.bytes.value()), std::vector<std::uint8_t>(content.begin() + static_cast<long>(c.start),
                                                                          content.begin() + static_cast<long>(c.end)));
        EXPECT_EQ(got.loads, c.loads) << c.start << ".." << c.end;
    }
}

TEST(InMemoryReassembly, MalformedListsFail) {
    TreeBuilder tree;
    const auto a = tree.leaf(content_test::random_bytes(10, 20));
    const auto b = tree.leaf(content_test::random_bytes(10, 21));
    const auto content = content_test::random_bytes(32, 22);
    auto nested = [&](int lists) {
        drav_base::Address top = tree.leaf(content);
        for (int i = 0; i < lists; ++i) top = tree.list({{top, 0}}, content.size());
        return top;
    };
    struct Case {
        const char* name;
        drav_base::Address top;
        const char* failure;
    };
    const Case cases[] = {
        {"39 bytes", tree.list({}, 10, 39), "Defragmenting malformed fragment list, size 39 is too small"},
        {"two entries and a stray byte", tree.list({{a, 0}, {b, 10}}, 20, 1), nullptr},
        {"17 levels of lists", nested(17), nullptr},
        {"18 levels of lists", nested(18), "defragment recursion depth exceeded"},
        {"the empty object as a child", tree.list({{drav_base::Address({}, kContext), 0}}, 10),
         "unexpected size: buffer 0 vs range end 10"},
        {"a leaf shorter than its share", tree.list({{a, 0}}, 20), "unexpected size: buffer 10 vs range end 20"},
        {"a leaf longer than its share", tree.list({{a, 0}, {b, 5}}, 15), "leaf fragment content size 10 does not match expected 5"},
        {"offsets that do not increase", tree.list({{a, 0}, {b, 10}, {a, 10}}, 30),
         "fragment list offset_content is not strictly increasing inside content window"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = run(read::read(tree.store, kPartition, c.top, ReadOptions{}, nullptr));
        if (!c.failure) {
            EXPECT_TRUE(got) << got.error().message();
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.failure);
    }
}

// The size a list's header claims is outside the bytes its hash covers: a read must check it
// against the entries before it allocates that much, and must fail, not end the process, when
// the memory cannot be had.
TEST(InMemoryReassembly, ClaimedSizesTheEntriesCannotHoldFailBeforeAllocating) {
    TreeBuilder tree;
    const auto a = tree.leaf(content_test::random_bytes(10, 30));
    const auto b = tree.leaf(content_test::random_bytes(10, 31));
    constexpr std::uint64_t kTerabyte = std::uint64_t{1} << 40;
    // A chain of last children three lists deep whose spans each fit a list of its height:
    // only the children the chain leaves out could show the claim false, and it is larger
    // than any memory, so the allocation itself fails.
    const std::uint64_t deep_base = defragment::max_child_span(3);
    const std::uint64_t middle_base = deep_base + defragment::max_child_span(2);
    const auto bottom = tree.list({{b, middle_base}}, 10);
    const auto middle = tree.list({{a, deep_base}, {bottom, middle_base}}, middle_base - deep_base + 10);
    const auto deep = tree.list({{a, 0}, {middle, deep_base}}, middle_base + 10);
    struct Case {
        const char* name;
        drav_base::Address top;
        const char* failure;
    };
    const Case cases[] = {
        {"one leaf claiming a terabyte", tree.list({{a, 0}}, kTerabyte),
         "unexpected size: buffer 10 vs range end 1099511627776"},
        {"a first child spanning more than a leaf holds", tree.list({{a, 0}, {b, kTerabyte - 10}}, kTerabyte),
         "malformed fragment list: a child spans more than a list of its height holds"},
        {"entries that do not start at zero", tree.list({{a, 5}, {b, 15}}, 25),
         "malformed fragment list: first offset 5 is not 0"},
        {"a last offset past the claimed size", tree.list({{a, 0}, {b, 40}}, 20),
         "malformed fragment list: last offset 40 is not below the size 20"},
        {"a size near the top of the range", tree.list({{a, 0}, {b, UINT64_MAX - 10}}, UINT64_MAX),
         "malformed fragment list: a child spans more than a list of its height holds"},
        {"a deep chain claiming more than memory", deep, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = run(read::read(tree.store, kPartition, c.top, ReadOptions{}, nullptr));
        ASSERT_FALSE(got);
        if (c.failure) {
            EXPECT_EQ(got.error().message(), c.failure);
        } else {
            EXPECT_NE(got.error().message().find("no memory for an object of"), std::string::npos)
                << got.error().message();
        }
    }
}

// A file of `size` bytes, open for writing, shared as the writers take it.
struct TargetFile {
    TargetFile(const fs::path& path, std::uint64_t size) : path(path) {
        std::error_code error;
        file = local::File::open(path, O_RDWR | O_CREAT | O_TRUNC, 0600, error);
        EXPECT_FALSE(error);
        EXPECT_FALSE(file.truncate(size));
    }
    fs::path path;
    local::File file;
};

Status<StorageError> write_pieces(defragment::DefragmentSink sink, std::vector<defragment::Piece> pieces) {
    auto [sender, receiver] = rt::bounded_channel<defragment::Piece>(pieces.size() + 1);
    for (auto& piece : pieces) EXPECT_TRUE(sender.try_send(std::move(piece)));
    { auto done = std::move(sender); }
    return run(defragment::write_to_sink(std::move(receiver), std::move(sink)));
}

TEST(FileWriters, MappedPiecesLandAtTheirOffsetsWithinTheMapping) {
    content_test::TempDir dir;
    TargetFile target(dir.path() / "mapped", 16384);
    auto mapping = WritableMapping::map(target.file.fd(), 16384);
    ASSERT_TRUE(mapping);
    const auto small = content_test::random_bytes(4095, 30);
    const auto large = content_test::random_bytes(4096, 31);
    ASSERT_TRUE(write_pieces(defragment::MmapSink{mapping.value()},
                             {{0, SharedBytes(small)}, {16384 - 4096, SharedBytes(large)}}));
    auto written = content_test::read_file(target.path);
    EXPECT_TRUE(std::equal(small.begin(), small.end(), written.begin()));
    EXPECT_TRUE(std::equal(large.begin(), large.end(), written.begin() + 16384 - 4096));

    auto beyond = write_pieces(defragment::MmapSink{mapping.value()}, {{16384 - 4095, SharedBytes(large)}});
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().message(), "mmap write out of bounds: offset 12289 + 4096 > 16384");
    auto overflow = write_pieces(defragment::MmapSink{mapping.value()}, {{UINT64_MAX - 10, SharedBytes(large)}});
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error().message(), "mmap write offset + data length overflows usize");
}

// Positioned writes that fail a given number of times before they succeed again.
class FailingWrites final : public local::FileIo {
public:
    explicit FailingWrites(int failures) : failures_(failures) {}
    ssize_t pwrite(int fd, const void* data, std::size_t length, off_t offset) override {
        if (failures_.fetch_sub(1) > 0) return -EIO;
        return FileIo::pwrite(fd, data, length, offset);
    }

private:
    std::atomic<int> failures_;
};

TEST(FileWriters, FailedWritesAreRetriedWithinTheSinksBudget) {
    content_test::TempDir dir;
    const auto first = content_test::random_bytes(5000, 32);
    const auto second = content_test::random_bytes(3000, 33);
    {
        FailingWrites once(1);
        local::ScopedFileIo seam(once);
        TargetFile target(dir.path() / "retried", 8000);
        auto shared = std::make_shared<defragment::SharedFile>(std::move(target.file));
        ASSERT_TRUE(write_pieces(defragment::FileSink{shared}, {{0, SharedBytes(first)}, {5000, SharedBytes(second)}}));
        auto written = content_test::read_file(target.path);
        EXPECT_TRUE(std::equal(first.begin(), first.end(), written.begin()));
        EXPECT_TRUE(std::equal(second.begin(), second.end(), written.begin() + 5000));
    }
    {
        // Ten retries in all, about ten seconds of waiting; the eleventh failure ends the sink.
        FailingWrites always(11);
        local::ScopedFileIo seam(always);
        TargetFile target(dir.path() / "failed", 8000);
        auto shared = std::make_shared<defragment::SharedFile>(std::move(target.file));
        auto failed = write_pieces(defragment::FileSink{shared}, {{0, SharedBytes(first)}});
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), "write to file: Input/output error");
    }
}

// Positioned writes that always fail at one offset and succeed everywhere else.
class FailingAtOffset final : public local::FileIo {
public:
    explicit FailingAtOffset(off_t offset) : offset_(offset) {}
    ssize_t pwrite(int fd, const void* data, std::size_t length, off_t offset) override {
        if (offset == offset_) return -ENOSPC;
        return FileIo::pwrite(fd, data, length, offset);
    }

private:
    off_t offset_;
};

TEST(FileWriters, PiecesArrivingInAnyOrderLandAtTheirOffsets) {
    content_test::TempDir dir;
    // Pieces of uneven sizes, handed over back to front and interleaved.
    std::vector<std::vector<std::uint8_t>> contents;
    std::vector<std::uint64_t> offsets;
    std::uint64_t size = 0;
    for (std::uint32_t i = 0; i < 200; ++i) {
        contents.push_back(content_test::random_bytes(1000 + (i * 7919) % 70000, 100 + i));
        offsets.push_back(size);
        size += contents.back().size();
    }
    std::vector<defragment::Piece> pieces;
    for (std::size_t k = 0; k < contents.size(); ++k) {
        const std::size_t i = k % 2 ? k / 2 : contents.size() - 1 - k / 2;
        pieces.push_back({offsets[i], SharedBytes(contents[i])});
    }
    TargetFile target(dir.path() / "pieces", size);
    auto shared = std::make_shared<defragment::SharedFile>(std::move(target.file));
    ASSERT_TRUE(write_pieces(defragment::FileSink{shared}, std::move(pieces)));
    auto written = content_test::read_file(target.path);
    ASSERT_EQ(written.size(), size);
    for (std::size_t i = 0; i < contents.size(); ++i)
        EXPECT_TRUE(std::equal(contents[i].begin(), contents[i].end(), written.begin() + offsets[i])) << "piece " << i;
}

TEST(FileWriters, PieceThatCannotBeWrittenFailsTheSink) {
    content_test::TempDir dir;
    const auto piece = content_test::random_bytes(4096, 40);
    std::vector<defragment::Piece> pieces;
    for (std::uint64_t i = 0; i < 64; ++i) pieces.push_back({i * 4096, SharedBytes(piece)});
    // The retries of the one failing piece spend the sink's whole budget (about ten seconds).
    FailingAtOffset full(20 * 4096);
    local::ScopedFileIo seam(full);
    TargetFile target(dir.path() / "full", 64 * 4096);
    auto shared = std::make_shared<defragment::SharedFile>(std::move(target.file));
    auto failed = write_pieces(defragment::FileSink{shared}, std::move(pieces));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "write to file: No space left on device");
}

// The pipeline's result is the first failure in stage order (walker, fetcher, writer), not the
// last in time; a stage that failed only because the next one stopped taking its output gives
// way to the failure that stopped it. The writer here has room for one byte of the object, so
// it fails on the first piece it is given; every leaf is loaded, so the fetcher's own failures
// are sends to a writer that has gone.
TEST(Pipeline, TheFirstFailureInStageOrderIsTheResult) {
    content_test::TempDir dir;
    TreeBuilder tree;
    std::vector<std::pair<drav_base::Address, std::uint64_t>> leaves;
    for (std::uint64_t i = 0; i < 300; ++i) leaves.push_back({tree.leaf(content_test::random_bytes(100, 200 + i)), i * 100});
    const auto whole = tree.list(leaves, 30000);
    const drav_base::Address missing(hash::hash_slice(std::string_view("never stored")), kContext);
    const auto broken = tree.list({{whole, 0}, {missing, 30000}}, 30100);
    // The walker hands on every leaf of the first list, one of which was never stored, and
    // only then meets the missing list: the walker and the fetcher both fail, each with its own
    // missing address. Leaves after the first are not probed by the walker, so the walk itself
    // gets past the unstored one.
    const drav_base::Address unstored_leaf(hash::hash_slice(std::string_view("leaf never stored")), kContext);
    std::vector<std::pair<drav_base::Address, std::uint64_t>> with_hole(leaves.begin(), leaves.begin() + 10);
    with_hole[1].first = unstored_leaf;
    const auto holed = tree.list(with_hole, 1000);
    const auto holed_broken = tree.list({{holed, 0}, {missing, 1000}}, 1100);
    auto not_found = [](const drav_base::Address& address) {
        return [address](const StorageError& e) {
            const auto* kind = e.get<kinds::AddressNotFound>();
            return kind != nullptr && kind->inner.address == address;
        };
    };
    struct Case {
        const char* name;
        drav_base::Address top;
        std::uint64_t room;  // bytes the target holds
        std::function<bool(const StorageError&)> expected;
    };
    const std::vector<Case> cases = {
        {"the walker and the writer fail", broken, 1, not_found(missing)},
        {"the walker and the fetcher fail", holed_broken, 1100, not_found(missing)},
        {"the fetcher fails", holed, 1000, not_found(unstored_leaf)},
        {"the writer fails", whole, 1,
         [](const StorageError& e) { return e.message().rfind("mmap write out of bounds", 0) == 0; }},
        {"the walker fails", broken, 30100, not_found(missing)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TargetFile target(dir.path() / "target", c.room);
        auto mapping = WritableMapping::map(target.file.fd(), c.room);
        ASSERT_TRUE(mapping);
        auto done = run(defragment::defragment_pipeline(tree.store, kPartition, c.top, tree.loaded(c.top), ReadOptions{},
                                                        defragment::MmapSink{mapping.value()}, nullptr));
        ASSERT_FALSE(done);
        EXPECT_TRUE(c.expected(done.error())) << done.error().message();
    }
}

// Damaged copies of an object's fragments, in the local store, with no good copy anywhere.
TEST(DamagedObject, FailsEveryReadAndLeavesTheTargetAsItWas) {
    const auto content = content_test::random_bytes(1048576, 40);
    WriteOptions fixed = WriteOptions::with_fixed_size_chunk(WriteOptions{}, 65536);
    content_test::TempDir dir;

    enum class Damage { FlippedLeafBit, FlippedListBit, TruncatedList, LongerLeafHeader, ShorterListHeader };
    struct Case {
        const char* name;
        Damage damage;
        const char* kind;  // how the kind debugs
    };
    const Case cases[] = {
        {"a flipped bit in a leaf", Damage::FlippedLeafBit, "AddressNotFound"},
        {"a flipped bit in the list", Damage::FlippedListBit, "AddressNotFound"},
        {"a list cut short by one entry", Damage::TruncatedList, "AddressNotFound"},
        {"a leaf header claiming one byte more", Damage::LongerLeafHeader, "AddressNotFound"},
        {"a list header claiming one byte less", Damage::ShorterListHeader, "Internal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = std::make_shared<MemoryStore>();
        auto written =
            run(write_content(fixed, store, SharedBytes(content), kPartition, kContext, nullptr, nullptr));
        ASSERT_TRUE(written);
        const drav_base::Address top = written.value().first;
        auto top_record = *store->record(kPartition, top);
        const auto leaf_address =
            drav_base::Address(FragmentListView(top_record.payload->span()).hash(5), kContext);
        auto leaf_record = *store->record(kPartition, leaf_address);
        auto changed = [](const SharedBytes& bytes, std::size_t keep, int flip_at) {
            std::vector<std::uint8_t> v(bytes.data(), bytes.data() + keep);
            if (flip_at >= 0) v[static_cast<std::size_t>(flip_at)] ^= 0x04;
            return SharedBytes(std::move(v));
        };
        switch (c.damage) {
            case Damage::FlippedLeafBit:
                store->insert(kPartition, leaf_address, leaf_record.header,
                              changed(*leaf_record.payload, leaf_record.payload->size(), 777));
                break;
            case Damage::FlippedListBit:
                store->insert(kPartition, top, top_record.header,
                              changed(*top_record.payload, top_record.payload->size(), 33));
                break;
            case Damage::TruncatedList: {
                Fragment header = top_record.header;
                header.size_payload -= FRAGMENT_LIST_ENTRY_SIZE;
                store->insert(kPartition, top, header,
                              changed(*top_record.payload, top_record.payload->size() - FRAGMENT_LIST_ENTRY_SIZE, -1));
                break;
            }
            case Damage::LongerLeafHeader: {
                Fragment header = leaf_record.header;
                header.size_content += 1;
                store->insert(kPartition, leaf_address, header, leaf_record.payload);
                break;
            }
            case Damage::ShorterListHeader: {
                Fragment header = top_record.header;
                header.size_content -= 1;
                store->insert(kPartition, top, header, top_record.payload);
                break;
            }
        }

        auto in_memory = run(read::read(store, kPartition, top, ReadOptions{}, nullptr));
        ASSERT_FALSE(in_memory);
        EXPECT_EQ(in_memory.error().debug().rfind(c.kind, 0), 0u) << in_memory.error().debug();

        auto [sender, receiver] = rt::bounded_channel<read::StreamItem>(4);
        auto drained = rt::spawn(content_test::drain(std::move(receiver)));
        auto started = run(read::read_stream(store, kPartition, top, ReadOptions{}, nullptr, std::move(sender)));
        content_test::Streamed streamed = run(std::move(drained));
        // A stream that started ends with the failure, never as if the object were complete.
        EXPECT_TRUE(!started || streamed.failure);
        EXPECT_NE(streamed.bytes, content);

        const fs::path target = dir.path() / "target.bin";
        const std::vector<std::uint8_t> old(1234, 0x5A);
        content_test::write_file(target, old);
        for (bool file_writes : {false, true}) {
            ReadOptions options;
            options.file_writes = file_writes;
            auto into_file = run(read::read_into_file(store, kPartition, top, options, nullptr, target, ".~dravtemp"));
            ASSERT_FALSE(into_file);
            EXPECT_EQ(into_file.error().debug().rfind(c.kind, 0), 0u) << into_file.error().debug();
            EXPECT_EQ(content_test::read_file(target), old);
        }
    }
}

// The remote's copy of a damaged leaf is damaged too and cannot be healed: the hash check's
// failure reaches every reader.
TEST(DamagedObject, UnhealableRemoteCopyFailsWithTheHashMismatch) {
    auto store = std::make_shared<MemoryStore>();
    auto session = std::make_shared<FakeSession>();
    session->healing_works = false;
    const auto content = content_test::random_bytes(600000, 41);
    auto written = run(write_content(WriteOptions{}, store, SharedBytes(content), kPartition, kContext, session, nullptr));
    ASSERT_TRUE(written);
    const drav_base::Address top = written.value().first;
    const auto leaf = drav_base::Address(FragmentListView(session->held.at(top).second.span()).hash(1), kContext);
    session->damaged.push_back(leaf.hash);
    auto got = run(read::read(store, kPartition, top, ReadOptions{}, session));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is_internal());
    std::vector<std::uint8_t> served = bytes_of(session->held.at(leaf).second);
    served[0] ^= 0x01;  // as the fake serves a damaged copy
    EXPECT_EQ(got.error().message(), "fragment hash mismatch, got " + hash::hash_slice(served).to_string());
}

// One leaf's local copy is damaged or gone and the remote holds it whole: a read into memory
// decodes the other leaves in place and still hands back every byte as written, whatever the
// failed local decoding left in that leaf's part of the buffer.
TEST(DamagedObject, LocalLeafThatFailsIsReadFromTheRemoteIntoItsPlace) {
    enum class Damage { FlippedBit, CutShort, PayloadGone };
    struct Case {
        const char* name;
        bool compressible;
        Damage damage;
    };
    const Case cases[] = {
        {"a flipped bit in a compressed leaf", true, Damage::FlippedBit},
        {"a compressed leaf cut short", true, Damage::CutShort},
        {"a flipped bit in a raw leaf", false, Damage::FlippedBit},
        {"a leaf without its payload", false, Damage::PayloadGone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = std::make_shared<MemoryStore>();
        auto session = std::make_shared<FakeSession>();
        const auto content = c.compressible ? content_test::compressible_bytes(1048576 + 77, 42)
                                            : content_test::random_bytes(1048576 + 77, 43);
        auto written = run(write_content(WriteOptions{}, store, SharedBytes(content), kPartition, kContext, session, nullptr));
        ASSERT_TRUE(written);
        const drav_base::Address top = written.value().first;
        // The local store keeps a copy of everything the remote holds.
        for (const auto& [address, stored] : session->held) store->insert(kPartition, address, stored.first, stored.second);
        const FragmentListView entries(session->held.at(top).second.span());
        ASSERT_GT(entries.size(), 4u);
        const drav_base::Address leaf(entries.hash(2), kContext);
        const auto& [header, payload] = session->held.at(leaf);
        ASSERT_EQ(is_compressed(header), c.compressible);
        std::vector<std::uint8_t> damaged(payload.data(), payload.data() + payload.size());
        switch (c.damage) {
            case Damage::FlippedBit:
                damaged[damaged.size() / 2] ^= 0x10;
                store->insert(kPartition, leaf, header, SharedBytes(damaged));
                break;
            case Damage::CutShort: {
                damaged.resize(damaged.size() - 100);
                Fragment shorter = header;
                shorter.size_payload -= 100;
                store->insert(kPartition, leaf, shorter, SharedBytes(damaged));
                break;
            }
            case Damage::PayloadGone:
                store->insert(kPartition, leaf, header, std::nullopt);
                break;
        }
        const int remote_gets = session->gets;
        auto got = run(read::read(store, kPartition, top, ReadOptions{}, session));
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_TRUE(bytes_of(got.value()) == content);
        // Only the damaged leaf was fetched.
        EXPECT_EQ(session->gets - remote_gets, 1);
    }
}

// ---- leaves taken from the old version on disk ---------------------------------------------

constexpr std::uint64_t kReuseChunk = 65536;

// Versions of one object in fixed chunks, and the store and file they are read through.
struct Versions {
    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
    std::vector<std::uint8_t> old_content = content_test::random_bytes(40 * kReuseChunk + 123, 61);
    drav_base::Address stored(const std::vector<std::uint8_t>& content) {
        const WriteOptions fixed = WriteOptions::with_fixed_size_chunk(WriteOptions{}, kReuseChunk);
        auto written = run(write_content(fixed, store, SharedBytes(content), kPartition, kContext, nullptr, nullptr));
        EXPECT_TRUE(written);
        return written.value().first;
    }
    std::vector<drav_base::Hash> leaves(const drav_base::Address& top) {
        auto record = *store->record(kPartition, top);
        const FragmentListView view(record.payload->span());
        std::vector<drav_base::Hash> out;
        for (std::size_t i = 0; i < view.size(); ++i) out.push_back(view.hash(i));
        return out;
    }
};

std::vector<std::uint8_t> overwritten(std::vector<std::uint8_t> v, std::size_t at, std::size_t n, std::uint32_t seed) {
    const auto other = content_test::random_bytes(n, seed);
    std::copy(other.begin(), other.end(), v.begin() + static_cast<std::ptrdiff_t>(at));
    return v;
}

struct EditCase {
    const char* name;
    std::vector<std::uint8_t> (*edit)(const std::vector<std::uint8_t>&);
};

const EditCase kEdits[] = {
    {"a few bytes changed in one chunk",
     [](const std::vector<std::uint8_t>& v) { return overwritten(v, 17 * kReuseChunk + 5, 100, 62); }},
    {"two chunks changed far apart",
     [](const std::vector<std::uint8_t>& v) {
         return overwritten(overwritten(v, 3 * kReuseChunk, 10, 63), 30 * kReuseChunk + 9, 7000, 64);
     }},
    {"a chunk inserted, moving every later chunk",
     [](const std::vector<std::uint8_t>& v) {
         auto out = v;
         const auto inserted = content_test::random_bytes(kReuseChunk, 65);
         out.insert(out.begin() + 10 * kReuseChunk, inserted.begin(), inserted.end());
         return out;
     }},
    {"cut short inside a chunk",
     [](const std::vector<std::uint8_t>& v) {
         return std::vector<std::uint8_t>(v.begin(), v.begin() + 35 * kReuseChunk + 7);
     }},
};

// The leaves both versions hold are taken from the old file, not from the store: with the
// store's copies of them gone (all but the first and last leaf of each version, which the tree
// walk and the size check read), the new version still comes back whole, synced, and without a
// temporary file left; read the ordinary way it cannot be read at all.
TEST(ReusedLeaves, LeavesBothVersionsHoldComeFromTheOldFile) {
    for (const EditCase& c : kEdits) {
        SCOPED_TRACE(c.name);
        content_test::TempDir dir;
        Versions versions;
        const std::vector<std::uint8_t> new_content = c.edit(versions.old_content);
        const auto old_top = versions.stored(versions.old_content);
        const auto new_top = versions.stored(new_content);
        const auto old_leaves = versions.leaves(old_top);
        const auto new_leaves = versions.leaves(new_top);
        std::size_t dropped = 0;
        for (const drav_base::Hash& leaf : new_leaves) {
            if (leaf == old_leaves.front() || leaf == new_leaves.front() || leaf == old_leaves.back() ||
                leaf == new_leaves.back())
                continue;
            if (std::find(old_leaves.begin(), old_leaves.end(), leaf) == old_leaves.end()) continue;
            const drav_base::Address address(leaf, kContext);
            versions.store->insert(kPartition, address, versions.store->record(kPartition, address)->header,
                                   std::nullopt);
            ++dropped;
        }
        ASSERT_GT(dropped, 30u);

        const fs::path target = dir.path() / "texture.bin";
        ReadOptions options;
        options.file_writes = true;
        options.sync = true;
        content_test::write_file(target, versions.old_content);
        auto plain = run(read::read_into_file(versions.store, kPartition, new_top, options, nullptr, target,
                                              ".~dravtemp"));
        EXPECT_FALSE(plain);
        EXPECT_EQ(content_test::read_file(target), versions.old_content);

        const defragment::ReusableFile reuse{target, old_top, versions.old_content.size()};
        auto reused = run(read::read_into_file(versions.store, kPartition, new_top, options, nullptr, target,
                                               ".~dravtemp", reuse));
        ASSERT_TRUE(reused) << reused.error().message();
        EXPECT_EQ(content_test::read_file(target), new_content);
        EXPECT_FALSE(fs::exists(read::temporary_path(target, ".~dravtemp")));
    }
}

// An offer of an old file that cannot be what it is said to be, or that the write would
// overwrite while reading it, is not taken: the new version is read from the store and comes
// back exact, never with bytes of the offered file.
TEST(ReusedLeaves, OffersThatCannotHoldTheOldVersionAreRefused) {
    Versions versions;
    const std::vector<std::uint8_t> new_content = kEdits[2].edit(versions.old_content);
    const auto old_top = versions.stored(versions.old_content);
    const auto new_top = versions.stored(new_content);
    const auto small = content_test::random_bytes(1000, 66);
    const auto small_top = versions.stored(small);
    // The old version's length, other bytes.
    const auto impostor = content_test::random_bytes(versions.old_content.size(), 67);
    std::vector<std::uint8_t> longer = impostor;
    longer.push_back(1);

    struct Case {
        const char* name;
        const std::vector<std::uint8_t>* on_disk;  // none: no file at the offered path
        drav_base::Address old_address;
        std::uint64_t old_size;
        bool in_place;
        bool link;  // the offered path is a symbolic link to the file
    };
    const drav_base::Address elsewhere(old_top.hash, context_of(9));
    const Case cases[] = {
        {"a file of another length", &longer, old_top, versions.old_content.size(), false, false},
        {"no file", nullptr, old_top, versions.old_content.size(), false, false},
        {"an old version in another context", &impostor, elsewhere, versions.old_content.size(), false, false},
        {"an old version of one fragment", &impostor, small_top, small.size(), false, false},
        {"a symbolic link to the file", &versions.old_content, old_top, versions.old_content.size(), false, true},
        {"written in place over the offered file", &versions.old_content, old_top, versions.old_content.size(), true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        content_test::TempDir dir;
        const fs::path target = dir.path() / "texture.bin";
        fs::path offered = target;
        if (c.on_disk) content_test::write_file(target, *c.on_disk);
        if (c.link) {
            // The link holds other bytes than the old version behind it would.
            content_test::write_file(dir.path() / "real.bin", impostor);
            offered = dir.path() / "link.bin";
            fs::create_symlink(dir.path() / "real.bin", offered);
        }
        ReadOptions options;
        options.file_writes = true;
        options.in_place = c.in_place;
        const defragment::ReusableFile reuse{offered, c.old_address, c.old_size};
        auto done = run(read::read_into_file(versions.store, kPartition, new_top, options, nullptr, target,
                                             ".~dravtemp", reuse));
        ASSERT_TRUE(done) << done.error().message();
        EXPECT_EQ(content_test::read_file(target), new_content);
    }
}

}  // namespace
