// The merge carry's blob in the immutable store and its key in the mutable store, and the
// three uses: capture at merge start, take-back at commit, restore at abort.
#include "drav_revision/merge/merge_carry.h"

#include <cstring>

#include "drav_base/log/log.h"
#include "drav_revision/file/dirty.h"
#include "drav_revision/immutable/read.h"
#include "drav_revision/immutable/write.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/realize/realize.h"
#include "drav_revision/state/diff/empty_folder_marks.h"
#include "drav_revision/state/scan/scan.h"
#include "drav_revision/util/encoding/display_text.h"
#include "drav_storage/content_hash/hash.h"

namespace drav_revision::merge_carry {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;
using merge::MergeError;
using merge::MergeResult;

namespace {

constexpr const char* kTarget = "drav_revision::merge_carry";
constexpr std::uint8_t kMagic[4] = {'M', 'D', 'T', 'B'};
// Where the first path starts: 4 bytes of magic, 4 for the number after it, two 32-byte hashes, 4
// for the path count and 4 left zero, so 4 + 4 + 64 + 4 + 4 = 80. The offsets 4, 8, 40 and 72 in
// decode follow from the same layout, so encode, decode and this value must change together.
constexpr std::size_t kHeader = 80;
// The longest blob read back: the dirty paths of a merge, far more than any working copy has.
constexpr std::uint64_t kMaxBlob = std::uint64_t{256} << 20;

struct CarryKey {
    Hash key;
    std::uint8_t kind = 0;
};

// The key names nothing but the carry: one per repository, found under the repository id.
CarryKey carry_key() {
    // The key is a hash of these two strings, and store, load and clear all get it here. With
    // either string changed, a carry already stored would no longer be found.
    static const std::string_view space = "zorq";
    static const std::string_view name = "merge-dirty-tracking";
    return {drav_storage::hash::hash_function(
                drav_storage::hash::Bytes(reinterpret_cast<const std::uint8_t*>(space.data()), space.size()),
                drav_storage::hash::Bytes(reinterpret_cast<const std::uint8_t*>(name.data()), name.size())),
            0};
}

// Lowest byte first whatever the machine's own order, so 262 (0x0106) goes out as 06 01 00 00.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Makes no range check: the caller must know that four bytes follow from `at`. It takes the
// highest byte first and shifts, so 06 01 00 00 becomes 0, 0, 1 and then 0x0106 = 262.
std::uint32_t get_u32(const std::vector<std::uint8_t>& in, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | in[at + static_cast<std::size_t>(i)];
    return value;
}

}  // namespace

// After the header each path is its length in bytes and then its text, without a terminator. A
// carry holding only "a/b" takes 80 + 4 + 3 = 87 bytes.
std::vector<std::uint8_t> encode(const MergeCarry& carry) {
    std::vector<std::uint8_t> out(kMagic, kMagic + 4);
    put_u32(out, 1);
    out.insert(out.end(), carry.parent_self.bytes.begin(), carry.parent_self.bytes.end());
    out.insert(out.end(), carry.parent_other.bytes.begin(), carry.parent_other.bytes.end());
    put_u32(out, static_cast<std::uint32_t>(carry.paths.size()));
    // Fills the header up to 80 bytes; decode does not look at it.
    put_u32(out, 0);
    for (const RelativePath& path : carry.paths) {
        const std::string_view text = path.as_str();
        put_u32(out, static_cast<std::uint32_t>(text.size()));
        out.insert(out.end(), text.begin(), text.end());
    }
    return out;
}

std::optional<MergeCarry> decode(const std::vector<std::uint8_t>& blob) {
    // The size is tested first, which keeps the fixed offsets read below inside the blob.
    if (blob.size() < kHeader || std::memcmp(blob.data(), kMagic, 4) != 0 || get_u32(blob, 4) != 1) return std::nullopt;
    MergeCarry carry;
    std::memcpy(carry.parent_self.bytes.data(), blob.data() + 8, 32);
    std::memcpy(carry.parent_other.bytes.data(), blob.data() + 40, 32);
    const std::uint32_t count = get_u32(blob, 72);
    std::size_t at = kHeader;
    for (std::uint32_t i = 0; i < count; ++i) {
        // `at` never passes the end of the blob, since each step forward is checked first, so this
        // subtraction cannot wrap below zero. A count larger than the paths present ends here with
        // nothing decoded.
        if (blob.size() - at < 4) return std::nullopt;
        const std::uint32_t length = get_u32(blob, at);
        at += 4;
        if (blob.size() - at < length) return std::nullopt;
        const std::string_view text(reinterpret_cast<const char*>(blob.data() + at), length);
        at += length;
        // Broken UTF-8 discards the whole carry, whereas valid text that makes no RelativePath
        // loses just that one path.
        if (!util::encoding::is_valid_utf8(text)) return std::nullopt;
        auto path = RelativePath::new_from_initial_path(text);
        if (path) carry.paths.push_back(std::move(path).value());
    }
    return carry;
}

// Writes the blob first and points the key at it last, so a failed write leaves the key as it was.
// There is one key, so a new carry takes the place of an earlier one. The carry is taken by value
// because it is still needed for the log after the write has been awaited.
merge::MergeTask<void> store(merge::ContextRef repository, MergeCarry carry) {
    using R = MergeResult<void>;
    const std::vector<std::uint8_t> blob = encode(carry);
    immutable::WriteOptions options = immutable::write_options_from_repository(*repository);
    options = immutable::WriteOptions::with_fixed_size_chunk(options, 262144);
    auto writing = immutable::write_with_tracker(
        repository, drav_storage::SharedBytes::copy_of(drav_storage::hash::Bytes(blob.data(), blob.size())),
        drav_base::Context{}, options, nullptr);
    auto written = co_await std::move(writing);
    if (!written) {
        co_return R(Err(drav_error_set::forward_error<MergeError>(std::move(written).error(),
                                                                   "Failed to write merge dirty-tracking blob")));
    }
    const CarryKey key = carry_key();
    if (!repository->has_write_token()) co_return R(Err(MergeError::internal("Write token required to store merge carry")));
    // Only the hash is kept under the key. load rebuilds the address with a zero context, which
    // has to go on matching the empty Context the blob was written with.
    auto stored = repository->mutable_store()->store(repository->id(), key.key, written.value().first.hash, key.kind);
    if (!stored.ok()) {
        co_return R(Err(drav_error_set::forward_error<MergeError>(MergeError::internal(stored.error().display()),
                                                                   "Failed to store merge dirty-tracking key")));
    }
    DRAV_LOG_DEBUG(kTarget, "Stored merge dirty-tracking carry: " + std::to_string(carry.paths.size()) +
                                " paths, parents " + carry.parent_self.to_string() + " / " +
                                carry.parent_other.to_string());
    co_return R();
}

// A key that is not set, a zero hash, a blob that cannot be read and one that does not decode all
// give nothing. Callers get no error from here and go on as if no carry had been stored.
rt::Task<std::optional<MergeCarry>> load(merge::ContextRef repository) {
    const CarryKey key = carry_key();
    auto loaded = repository->mutable_store()->load(repository->id(), key.key, key.kind);
    if (!loaded || loaded.value().is_zero()) co_return std::nullopt;
    const Hash hash = loaded.value();
    immutable::ReadOptions options = immutable::read_options_from_repository(*repository);
    options.max_size = kMaxBlob;
    auto reading = immutable::read(std::nullopt, options, repository, drav_base::Address::zero_context_hash(hash));
    auto read = co_await std::move(reading);
    if (!read) {
        DRAV_LOG_DEBUG(kTarget, "Merge dirty-tracking blob " + hash.to_string() + " not readable, ignoring");
        co_return std::nullopt;
    }
    const auto& bytes = read.value();
    co_return decode(std::vector<std::uint8_t>(bytes.data(), bytes.data() + bytes.size()));
}

merge::MergeTask<void> clear(merge::ContextRef repository) {
    using R = MergeResult<void>;
    if (!repository->has_write_token()) co_return R(Err(MergeError::internal("Write token required to delete merge carry")));
    const CarryKey key = carry_key();
    // The key is not removed but set to the zero hash, which load takes as no carry. The blob
    // itself is not touched.
    auto stored = repository->mutable_store()->store(repository->id(), key.key, Hash(), key.kind);
    if (!stored.ok()) {
        co_return R(Err(drav_error_set::forward_error<MergeError>(MergeError::internal(stored.error().display()),
                                                                   "Failed to clear merge dirty-tracking key")));
    }
    co_return R();
}

// Gives the carried paths to the commit whose parents are those of the merge that stored them.
// Nothing comes back when there is no carry or the parents differ.
merge::MergeTask<std::optional<std::vector<RelativePath>>> take_matching(merge::ContextRef repository,
                                                                         Hash parent_self, Hash parent_other) {
    using R = MergeResult<std::optional<std::vector<RelativePath>>>;
    auto loading = load(repository);
    std::optional<MergeCarry> carry = co_await std::move(loading);
    if (!carry) co_return R(std::nullopt);
    // Cleared before the parents are compared, so a carry is used up by the first commit that
    // finds it, matching or not. When clearing fails the paths are not handed out, since the carry
    // would still be there for a later commit.
    auto clearing = clear(repository);
    if (auto cleared = co_await std::move(clearing); !cleared) co_return R(Err(std::move(cleared).error()));
    const bool same = carry->parent_self == parent_self && carry->parent_other == parent_other;
    // The order of the parents does not matter: a carry stored for A and B fits a commit with
    // parents B and A, while one with parents A and C discards it.
    const bool swapped = carry->parent_self == parent_other && carry->parent_other == parent_self;
    if (same || swapped) co_return R(std::move(carry->paths));
    DRAV_LOG_DEBUG(kTarget, "Merge dirty-tracking carry parents " + carry->parent_self.to_string() + " / " +
                                carry->parent_other.to_string() + " do not match commit parents " +
                                parent_self.to_string() + " / " + parent_other.to_string() + " \u2014 discarding");
    co_return R(std::nullopt);
}

// The paths the staged state marks dirty, which a merge carries through.
merge::MergeTask<std::vector<RelativePath>> dirty_paths_of(merge::ContextRef repository,
                                                           std::shared_ptr<state::State> staged) {
    using R = MergeResult<std::vector<RelativePath>>;
    std::vector<RelativePath> paths;
    // Collecting starts at node 0 with an empty path, so the paths come out relative to the root.
    auto collecting = state::collect_dirty_paths(staged, repository, 0, RelativePath(), paths);
    if (auto collected = co_await std::move(collecting); !collected) {
        co_return R(Err(drav_error_set::forward_error<MergeError>(std::move(collected).error(),
                                                                   "collecting dirty paths from staged state")));
    }
    co_return R(std::move(paths));
}

// Runs at the start of a merge: first refuses if anything real is staged, then records the dirty
// paths with both parents. Without a staged state there is nothing to check or carry.
merge::MergeTask<void> check_and_capture_dirty_for_merge(merge::ContextRef repository,
                                                         std::shared_ptr<state::State> staged, Hash source_revision,
                                                         std::shared_ptr<state::State> current) {
    using R = MergeResult<void>;
    if (!staged) co_return R();
    auto checking = staged->node_has_staged_children(repository, 0);
    auto checked = co_await std::move(checking);
    if (!checked) {
        co_return R(Err(drav_error_set::forward_error<MergeError>(std::move(checked).error(), "checking staged nodes")));
    }
    if (checked.value()) {
        // Marks can outlive what they staged: a folder the move call made for its target, left
        // empty when the file was moved back, holds nothing to record, and stays on disk as an
        // untracked folder does (a switch takes it so too).
        bool only_empty_folders = false;
        // The allowance for empty folders is not made when the staged state already is a merge,
        // cherry-pick or revert; staged children then refuse the merge outright.
        if (!staged->is_merge_or_cherry_pick_or_revert()) {
            auto asking = state::stages_only_empty_folders(repository, current, staged, fs::SyncOptions{}.diff_flags);
            auto asked = co_await std::move(asking);
            // If the question itself fails, the answer counts as no, so the merge is refused
            // rather than started over staged work that could not be judged.
            only_empty_folders = asked && asked.value();
        }
        if (!only_empty_folders) co_return R(Err(MergeError::internal("Cannot merge with staged state")));
    }
    auto collecting = dirty_paths_of(repository, staged);
    auto collected = co_await std::move(collecting);
    if (!collected) co_return R(Err(std::move(collected).error()));
    std::vector<RelativePath> paths = std::move(collected).value();
    // A dry run leaves nothing behind, the carry included.
    if (paths.empty() || interface::execution_context()->options().realize_flag != 0) co_return R();
    // The current revision goes in as parent_self and the source as parent_other. carried_paths
    // compares parent_self with the current revision, so the two must not be exchanged here.
    auto storing = store(repository, MergeCarry{std::move(paths), current->revision(), source_revision});
    if (auto stored = co_await std::move(storing); !stored) {
        co_return R(Err(drav_error_set::forward_error<MergeError>(std::move(stored).error(),
                                                                   "storing merge dirty-tracking carry")));
    }
    co_return R();
}

// Tells a running merge which paths it carries. Unlike take_matching it leaves the carry in place,
// so it can be asked more than once and the commit or abort still finds it.
merge::MergeTask<std::vector<RelativePath>> carried_paths(merge::ContextRef repository,
                                                          std::shared_ptr<state::State> current) {
    using R = MergeResult<std::vector<RelativePath>>;
    auto loading = load(repository);
    std::optional<MergeCarry> carry = co_await std::move(loading);
    // Only parent_self is compared, as the source revision is not known here. A carry stored from
    // another current revision is passed over, not cleared.
    if (carry && carry->parent_self == current->revision()) co_return R(std::move(carry->paths));
    if (interface::execution_context()->options().realize_flag == 0) co_return R(std::vector<RelativePath>{});
    // The dry run left the working copy's staged state where the capture found it: a dry run
    // that did not carry the edits a real merge carries would refuse where the merge goes on.
    auto reading = state::State::deserialize_current_and_staged(repository);
    auto read = co_await std::move(reading);
    if (!read) {
        co_return R(Err(drav_error_set::forward_error<MergeError>(std::move(read).error(),
                                                                   "deserializing current and staged state")));
    }
    const std::shared_ptr<state::State> staged = read.value().staged;
    // Applies the capture's condition in part: with no staged state, or one that already is a
    // merge, cherry-pick or revert, a dry run reports no carried paths.
    if (!staged || staged->is_merge_or_cherry_pick_or_revert()) co_return R(std::vector<RelativePath>{});
    co_return co_await dirty_paths_of(repository, staged);
}

// Marks the carried paths dirty again and then drops the carry. The parents are not compared, so
// it takes whatever carry is stored. The task has no result: a failure to mark is only logged, and
// the abort goes on.
rt::Task<void> restore_after_abort(merge::ContextRef repository) {
    auto loading = load(repository);
    std::optional<MergeCarry> carry = co_await std::move(loading);
    if (carry && !carry->paths.empty()) {
        auto marking = file::dirty::dirty_relative_paths(repository, std::move(carry->paths));
        if (auto marked = co_await std::move(marking); !marked) {
            DRAV_LOG_DEBUG(kTarget, "Failed to mark carried paths dirty after abort: " + marked.error().message());
        }
    }
    // Comes after the marking, so an abort cut short before this point still has its carry. It
    // also runs when there were no paths or marking failed, so that the carry does not outlast the
    // merge; its own result is dropped.
    auto clearing = clear(repository);
    (void)co_await std::move(clearing);
}

}  // namespace drav_revision::merge_carry
