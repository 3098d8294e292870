// The metadata record: its stored bytes, in-place edits, lookups over damaged blobs, typed
// access, value decoding, and the round trip through an immutable store with its size limit.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "drav_base/runtime/runtime.h"
#include "drav_revision/immutable/write.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/metadata/metadata.h"
#include "drav_revision/relay/event_dispatcher.h"
#include "memory_store.h"

namespace {

namespace rt = drav_base::runtime;
namespace iface = drav_revision::interface;
using drav_revision::metadata::Bytes;
using drav_revision::metadata::bytes_of;
using drav_revision::metadata::Metadata;
using drav_revision::metadata::MetadataValueType;
using Type = MetadataValueType;

// Checks a metadata record against stored bytes that these helpers lay out by hand, so a change of
// layout in the record fails here instead of agreeing with itself. Words are built least
// significant byte first, then joined into a header and appended entries, which tests damage at
// fixed offsets before reading them back. The blob tests work on bytes in memory alone. The store
// tests send records through an in-memory repository, running each asynchronous call to its end
// with in_call; some write raw bytes there directly, to get content that serialize would refuse or
// not produce.
std::vector<std::uint8_t> le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}
// Eight bytes: the magic word at offsets 0-3, stored as 0x61 0x74 0x65 0x6d, then version 1 at
// offsets 4-7. The first entry therefore starts at offset 8, and the tests that patch single bytes
// rely on these positions.
std::vector<std::uint8_t> header() {
    auto out = le32(0x6d657461);
    auto version = le32(1);
    out.insert(out.end(), version.begin(), version.end());
    return out;
}
// An entry is three words (key length, value length, type), then the key and the value with no
// padding or terminator. Key "k" with a one-byte value takes 12 + 1 + 1 = 14 bytes. The lengths
// come from the real sizes, so a wrong length has to be patched in afterwards, while the type is
// written unchecked and may be one the record does not know.
void append_entry(std::vector<std::uint8_t>& blob, std::string_view key, std::vector<std::uint8_t> value,
                  std::uint32_t type) {
    for (auto word : {static_cast<std::uint32_t>(key.size()), static_cast<std::uint32_t>(value.size()), type}) {
        auto bytes = le32(word);
        blob.insert(blob.end(), bytes.begin(), bytes.end());
    }
    blob.insert(blob.end(), key.begin(), key.end());
    blob.insert(blob.end(), value.begin(), value.end());
}
// Counts upward from the first byte, so a swapped or shifted byte shows in a comparison: seq(0x40,
// 48) runs from 0x40 to 0x6f. Values past 255 would wrap to 0.
std::vector<std::uint8_t> seq(std::uint8_t from, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(from + i);
    return out;
}
// Keys come out in the order the walk meets the entries, which lets a test tell an in-place
// rewrite from a move to the end.
std::vector<std::string> walked_keys(const Metadata& m) {
    std::vector<std::string> out;
    m.walk([&](Bytes key, Bytes, Type) { out.emplace_back(drav_revision::metadata::text_of(key)); });
    return out;
}

// The stored bytes of a record built through every typed setter and the three kinds of edit
// (same-length rewrite, different-length move, removal) equal the checked-in fixture, whose
// bytes were written from the stored layout alone.
TEST(MetadataBlob, StoredBytesMatchTheFixture) {
    Metadata m;
    m.set_string("name", "game");
    m.set_u64("created", 1700000000000ULL);
    m.set_bool("protect", true);
    std::array<std::uint8_t, 16> context{};
    for (std::size_t i = 0; i < 16; ++i) context[i] = static_cast<std::uint8_t>(i);
    m.set_context("branch", drav_base::Context(context));
    std::array<std::uint8_t, 32> hash{};
    for (std::size_t i = 0; i < 32; ++i) hash[i] = static_cast<std::uint8_t>(0x20 + i);
    m.set_hash("head", drav_base::Hash(hash));
    m.set_address("asset", drav_base::Address::from_bytes(seq(0x40, 48)));
    const std::uint8_t raw[] = {0x00, 0xff, 0x10};
    m.set_binary("blob", raw);
    m.set_u64("created", 1700000000001ULL);  // same length: stays in place
    m.set_string("name", "longer-name");     // another length: moves to the end
    EXPECT_TRUE(m.remove_key("protect"));
    EXPECT_FALSE(m.remove_key("protect"));

    std::ifstream in(METADATA_FIXTURE, std::ios::binary);
    // Stops here when the fixture cannot be opened; otherwise the record would be compared with an
    // empty vector and the failure would look like a layout error.
    ASSERT_TRUE(in) << METADATA_FIXTURE;
    std::vector<std::uint8_t> fixture((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(m.bytes(), fixture);
    // "created" keeps its place because both values take 8 bytes. "name" grows from 4 bytes to 11
    // and so lands behind "blob", and "protect" is gone.
    EXPECT_EQ(walked_keys(m), (std::vector<std::string>{"created", "branch", "head", "asset", "blob", "name"}));

    // The fixture read back gives the typed values.
    const Metadata back = Metadata::from_bytes(fixture);
    // from_bytes returns a record and no error, so the header has to be checked by a call of its
    // own.
    ASSERT_TRUE(Metadata::check_header(fixture));
    EXPECT_EQ(back.get_u64("created").value(), 1700000000001ULL);
    EXPECT_EQ(back.get_string("name").value(), "longer-name");
    // get_branch takes no key: it reads the entry stored above by set_context under "branch".
    EXPECT_EQ(back.get_branch().value(), drav_base::Context(context));
    EXPECT_EQ(back.get_hash("head").value(), drav_base::Hash(hash));
    // get_typed gives the raw value bytes and the type as a pair; to_address then turns the bytes
    // into an address.
    auto asset = back.get_typed("asset");
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset.value().second, Type::address);
    EXPECT_EQ(Metadata::to_address(asset.value().first).value(), drav_base::Address::from_bytes(seq(0x40, 48)));
    EXPECT_EQ(back.get_typed("blob").value().second, Type::binary);
}

TEST(MetadataBlob, EmptyHeaderOnlyAndRewrites) {
    Metadata fresh;
    EXPECT_TRUE(fresh.empty());
    auto missing = fresh.get("anything");
    ASSERT_FALSE(missing);
    // A missing key is reported with the wording of a missing file, and this exact text is part of
    // what the test holds fixed.
    EXPECT_EQ(missing.error().message(), "file not found: metadata key");

    // Removing the only key leaves the header, which is not empty.
    Metadata one;
    one.set_u64("n", 7);
    EXPECT_TRUE(one.remove_key("n"));
    EXPECT_EQ(one.bytes(), header());

    // Same length (8 bytes) rewrites value and type in place; another length moves the entry.
    Metadata m;
    m.set_u64("n", 7);
    m.set_string("k", "v");
    m.set_string("n", "abcdefgh");
    EXPECT_EQ(walked_keys(m), (std::vector<std::string>{"n", "k"}));
    EXPECT_EQ(m.get_typed("n").value().second, Type::string);
    m.set_string("n", "abc");
    EXPECT_EQ(walked_keys(m), (std::vector<std::string>{"k", "n"}));
    EXPECT_EQ(m.get_string("n").value(), "abc");
    // Keys are compared on their exact bytes.
    EXPECT_FALSE(m.get("N"));
    EXPECT_FALSE(m.get("nn"));
}

TEST(MetadataBlob, TypedGettersLookOnlyAtTheLength) {
    Metadata m;
    // Stored as binary on purpose: get_u64 below still accepts it, since the value has the 8 bytes
    // it needs.
    m.set_binary("eight", seq(1, 8));
    m.set_binary("two", seq(1, 2));
    const std::uint8_t bad_utf8[] = {'a', 0xff, 'b'};
    m.set_binary("text", bad_utf8);
    m.set_bool("flag", false);
    m.set("nonzero", std::vector<std::uint8_t>{7}, Type::boolean);

    // The first stored byte, 1, is the lowest byte of the number and the last, 8, the highest.
    EXPECT_EQ(m.get_u64("eight").value(), 0x0807060504030201ULL);
    struct Case {
        const char* what;
        bool ok;
        std::string text;
    };
    // The getters run while this table is built, and the loop only compares. An error is read only
    // after its getter has failed; a getter that succeeded would leave an empty text.
    const std::vector<Case> cases = {
        {"bool of 2 bytes", static_cast<bool>(m.get_bool("two")), m.get_bool("two") ? "" : m.get_bool("two").error().message()},
        {"u64 of 2 bytes", static_cast<bool>(m.get_u64("two")), m.get_u64("two") ? "" : m.get_u64("two").error().message()},
        {"hash of 8 bytes", static_cast<bool>(m.get_hash("eight")), m.get_hash("eight") ? "" : m.get_hash("eight").error().message()},
        {"context of 8 bytes", static_cast<bool>(m.get_context("eight")), m.get_context("eight") ? "" : m.get_context("eight").error().message()},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.ok) << c.what;
        EXPECT_EQ(c.text, "metadata type mismatch") << c.what;
    }
    auto text = m.get_string("text");
    ASSERT_FALSE(text);
    // rfind from position 0 matches only at the start. Bytes that are not valid UTF-8 add a detail
    // after the colon, unlike a wrong length, which gives the bare message.
    EXPECT_EQ(text.error().message().rfind("metadata type mismatch: ", 0), 0u) << text.error().message();
    EXPECT_FALSE(m.get_bool("flag").value());
    // Any byte other than 0 counts as true, here a 7.
    EXPECT_TRUE(m.get_bool("nonzero").value());
    // An address needs its full 48 bytes; one fewer is refused.
    EXPECT_FALSE(Metadata::to_address(seq(0, 47)));
}

TEST(MetadataBlob, DamagedAndUnknownEntries) {
    // A type word of 0 or 7 reads as binary.
    auto blob = header();
    append_entry(blob, "zero", {1}, 0);
    append_entry(blob, "seven", {1}, 7);
    // The last entry claims more value bytes than the blob holds.
    append_entry(blob, "cut", {1, 2, 3, 4}, 6);
    // The entry still claims 4 value bytes but only 2 remain. The lookup must then find nothing,
    // not a shortened value, while the entries before it stay readable.
    blob.erase(blob.end() - 2, blob.end());
    const Metadata m = Metadata::from_bytes(blob);
    EXPECT_EQ(m.get_typed("zero").value().second, Type::binary);
    EXPECT_EQ(m.get_typed("seven").value().second, Type::binary);
    EXPECT_FALSE(m.get("cut"));
    EXPECT_EQ(walked_keys(m), (std::vector<std::string>{"zero", "seven"}));

    // A header length field that points far past the end ends the scan, not the process.
    auto huge = header();
    append_entry(huge, "k", {1}, 6);
    // Offset 8 is the low byte of the first entry's key length and offset 11 its high byte, so the
    // length changes from 1 to 0x7f0000ff, about 2 billion bytes in a blob of 22.
    huge[8] = 0xff;
    huge[11] = 0x7f;
    EXPECT_FALSE(Metadata::from_bytes(huge).get("k"));
    EXPECT_TRUE(walked_keys(Metadata::from_bytes(huge)).empty());

    // A final entry with an empty key and an empty value is found but not walked.
    auto empty_last = header();
    append_entry(empty_last, "a", {1}, 6);
    // This entry is nothing but its 12-byte head and ends exactly where the blob does, at 8 + 14 +
    // 12 = 34 bytes. Lookup and walk treat that boundary differently.
    append_entry(empty_last, "", {}, 6);
    const Metadata e = Metadata::from_bytes(empty_last);
    EXPECT_TRUE(e.get(""));
    EXPECT_EQ(walked_keys(e), (std::vector<std::string>{"a"}));
}

TEST(MetadataBlob, HeaderCheck) {
    auto other_magic = header();
    other_magic[0] ^= 1;
    auto version_two = header();
    // Offset 4 is the low byte of the version, which becomes 2 with the magic left intact.
    version_two[4] = 2;
    // No bytes at all pass, because a record that was never written to has no header yet. The
    // four-byte case holds the right magic but lacks the version, so a header cut short is
    // refused.
    const std::vector<std::pair<std::vector<std::uint8_t>, bool>> cases = {
        {{}, true}, {header(), true}, {{0x61, 0x74, 0x65, 0x6d}, false}, {other_magic, false}, {version_two, false}};
    for (const auto& [bytes, ok] : cases) {
        auto checked = Metadata::check_header(bytes);
        EXPECT_EQ(static_cast<bool>(checked), ok) << bytes.size();
        if (!checked) {
            EXPECT_EQ(checked.error().message(), "bad metadata header");
        }
    }
}

TEST(MetadataBlob, DecodeToValue) {
    // Takes decimal text and gives the 8 bytes that a u64 value is stored as, lowest byte first.
    auto u64 = [](std::string_view text) { return Metadata::decode_to_value(bytes_of(text), Type::u64); };
    EXPECT_EQ(u64("+42").value(), (std::vector<std::uint8_t>{42, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(u64("18446744073709551615").value(), std::vector<std::uint8_t>(8, 0xff));
    EXPECT_EQ(u64("0").value(), std::vector<std::uint8_t>(8, 0));
    // The first value is one past the largest u64 and has just as many digits, so counting digits
    // would not catch it. A sign without digits, a second sign, a minus, inner spaces and a hex
    // prefix are refused too.
    for (std::string_view bad : {"18446744073709551616", "", "+", "-", "-1", "4 2", "++1", "0x10", "99999999999999999999"}) {
        auto decoded = u64(bad);
        ASSERT_FALSE(decoded) << bad;
        EXPECT_EQ(decoded.error().message(), "invalid numeric value") << bad;
    }
    const std::uint8_t raw[] = {0xff, 0, 'x'};
    // String input passes through unchanged even with 0xff in it; invalid UTF-8 shows up only when
    // get_string reads the value.
    EXPECT_EQ(Metadata::decode_to_value(raw, Type::string).value(), std::vector<std::uint8_t>(raw, raw + 3));
    EXPECT_EQ(Metadata::decode_to_value(raw, Type::binary).value(), std::vector<std::uint8_t>(raw, raw + 3));
}

// A repository over an in-memory store, without a remote.
class MemoryRepository final : public drav_revision::immutable::ContentRepository {
public:
    // Public so that tests can count its puts; immutable_store hands out this same object, so what
    // serialize writes is what deserialize later finds.
    std::shared_ptr<content_test::MemoryStore> store = std::make_shared<content_test::MemoryStore>();
    std::shared_ptr<drav_storage::ImmutableStore> immutable_store() const override { return store; }
    drav_base::Context id() const override { return drav_base::Context::from_bytes(seq(1, 16)); }
    drav_revision::immutable::RepositoryRuntimeSettings runtime_settings() const override { return {}; }
    rt::Task<drav_base::Result<std::shared_ptr<drav_revision::immutable::RemoteConnection>, drav_storage::ProtocolError>>
    remote() override {
        // With no remote to turn to, content absent from the memory store cannot be fetched from
        // elsewhere.
        co_return drav_base::Err(drav_storage::ProtocolError(drav_base::error::NoRemote{}));
    }
};

// Runs a task to its end inside a fresh client execution context and returns its result. The
// globals and the context are locals here, which is enough because block_on returns only once the
// task has finished. Between two calls, only what the caller holds, such as the repository,
// carries over.
template <class T>
T in_call(rt::Task<T> task) {
    drav_globals_t globals{};
    auto context = iface::ExecutionContext::new_client(
        iface::Owned<drav_globals_t>(globals),
        drav_revision::relay::EventDispatcher(drav_revision::event::convert_event_callback(0, nullptr)));
    return rt::block_on(rt::with_context(iface::context_ref(context), std::move(task)));
}

TEST(MetadataStore, RoundTripEmptyAndSizeLimit) {
    auto repository = std::make_shared<MemoryRepository>();
    // An empty record is the zero hash and writes nothing.
    const int puts_before = repository->store->puts.load();
    auto empty = in_call(Metadata().serialize(repository));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty.value().is_zero());
    EXPECT_EQ(repository->store->puts.load(), puts_before);

    // The header alone is stored; what comes back is byte-identical.
    Metadata header_only;
    // Setting a key and removing it again is how a record comes to hold a header and no entries.
    header_only.set_bool("x", true);
    header_only.remove_key("x");
    auto stored = in_call(header_only.serialize(repository));
    ASSERT_TRUE(stored) << stored.error().message();
    // The zero hash stands for an empty record, so a stored header must get a different one.
    EXPECT_FALSE(stored.value().is_zero());
    auto back = in_call(Metadata::deserialize(repository, stored.value()));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back.value().bytes(), header());

    // Exactly 1 MiB is stored and read back; one byte more is refused with both numbers.
    Metadata big;
    // Leaves room for the 8-byte header, the 12-byte entry head and the one-byte key: 1048555
    // value bytes bring the blob to exactly 1048576.
    const std::size_t value_len = 1048576 - 8 - 12 - 1;
    big.set_binary("v", std::vector<std::uint8_t>(value_len, 0x5a));
    ASSERT_EQ(big.bytes().size(), 1048576u);
    auto limit = in_call(big.serialize(repository));
    ASSERT_TRUE(limit) << limit.error().message();
    auto limit_back = in_call(Metadata::deserialize(repository, limit.value()));
    ASSERT_TRUE(limit_back) << limit_back.error().message();
    EXPECT_EQ(limit_back.value().bytes(), big.bytes());

    // The same key is set again, so the longer value replaces the old entry and the blob grows by
    // one byte only, to 1048577.
    big.set_binary("v", std::vector<std::uint8_t>(value_len + 1, 0x5a));
    auto over = in_call(big.serialize(repository));
    ASSERT_FALSE(over);
    ASSERT_NE(over.error().template get<drav_base::error::Oversized>(), nullptr);
    EXPECT_NE(over.error().message().find("metadata size 1048577 exceeds 1048576 byte limit"), std::string::npos)
        << over.error().message();
}

TEST(MetadataStore, DamagedStoredBlobs) {
    auto repository = std::make_shared<MemoryRepository>();
    // A stored record over the limit fails in the store and keeps its kind.
    std::vector<std::uint8_t> large = header();
    // Built by hand and written straight to the store, since serialize refuses a record of this
    // size: 8 + 12 + 1 + 1048576 = 1048597 bytes.
    append_entry(large, "v", std::vector<std::uint8_t>(1048576, 1), 255);
    auto written = in_call(drav_revision::immutable::write_with_tracker(
        repository, drav_storage::SharedBytes(large), drav_base::Context{},
        drav_revision::immutable::write_options_from_repository(*repository), nullptr));
    ASSERT_TRUE(written);
    auto oversized = in_call(Metadata::deserialize(repository, written.value().first.hash));
    ASSERT_FALSE(oversized);
    // The error must still be found as Oversized after the "reading metadata" context has been
    // added on the way up; callers can then tell it from other read failures.
    EXPECT_NE(oversized.error().template get<drav_base::error::Oversized>(), nullptr) << oversized.error().message();
    const std::string* context = oversized.error().trace().newest_context();
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(*context, "reading metadata");

    // Content that is not a record: "bad metadata header".
    const std::vector<std::vector<std::uint8_t>> not_records = {{1, 2, 3}, {'n', 'o', 't', 'm', 1, 0, 0, 0, 9}};
    // The first blob is shorter than a header. The second has a valid version 1 at offsets 4-7 and
    // fails on its first four bytes alone.
    for (const auto& bytes : not_records) {
        auto stored = in_call(drav_revision::immutable::write_with_tracker(
            repository, drav_storage::SharedBytes(bytes), drav_base::Context{},
            drav_revision::immutable::write_options_from_repository(*repository), nullptr));
        ASSERT_TRUE(stored);
        auto read = in_call(Metadata::deserialize(repository, stored.value().first.hash));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message(), "bad metadata header");
    }

    // A hash the store does not hold.
    auto absent = in_call(Metadata::deserialize(repository, drav_base::Hash::from_u64(99)));
    // Unlike an empty record, a nonzero hash without content is an error, and it carries the same
    // context as the oversized read.
    ASSERT_FALSE(absent);
    ASSERT_NE(absent.error().trace().newest_context(), nullptr);
    EXPECT_EQ(*absent.error().trace().newest_context(), "reading metadata");
}

}  // namespace
