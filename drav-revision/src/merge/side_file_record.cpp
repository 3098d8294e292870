/*
 * Hashes the files a merge has left on disk for its conflicts and keeps the hashes in one working
 * copy record, tied to the two parents of the staged state. record_merge_side_files gathers,
 * encodes and stores them; load_merge_side_files decodes them and hands them out only while the
 * staged state has the same two parents. Keys are lower-cased paths both when written and when
 * asked for, so left_to_the_user finds them whatever the letter case.
 */
#include "drav_revision/merge/side_file_record.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "drav_revision/immutable/hash_file.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_revision/util/path/relative_path.h"
#include "drav_storage/local/long_path.h"
#include "working_copy_record.h"

namespace drav_revision::merge {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;

namespace {

constexpr std::string_view kSideRecordName = "anchor-merge-side-files";
// version, the two parents, then for each side file: its path's length (4 bytes, little
// endian), the path and the hash of its bytes. A settled conflict's file is an entry of the same
// form whose path starts with '/', which no path in the tree does: a reader that knows only side
// files looks it up never.
constexpr std::uint8_t kSideRecordVersion = 1;
constexpr char kSettledMark = '/';
// 65 bytes: the version at 0, the target parent at 1, the source parent at 33. Entries start at
// 65.
constexpr std::size_t kSideRecordFixedSize = 1 + 32 + 32;
constexpr const char* kSideSuffixes[] = {"~mine", "~theirs", "~base"};

constexpr std::string_view kSideRecordFailure = "Failed to store the merge's record of its side files";

// decode_side_record mirrors this layout byte for byte, so the two change together, with a new
// version number: decoding refuses a record whose first byte differs.
std::vector<std::uint8_t> encode_side_record(const SideFileRecord& record) {
  std::vector<std::uint8_t> bytes(kSideRecordFixedSize);
  bytes[0] = kSideRecordVersion;
  std::memcpy(bytes.data() + 1, record.target.bytes.data(), 32);
  std::memcpy(bytes.data() + 33, record.source.bytes.data(), 32);
  const auto add = [&bytes](const std::string& path, const Hash& hash) {
    const auto size = static_cast<std::uint32_t>(path.size());
    // Lowest byte first whatever the machine's own order: a path of 300 bytes is stored as 2C 01
    // 00 00.
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(size >> shift));
    bytes.insert(bytes.end(), path.begin(), path.end());
    bytes.insert(bytes.end(), hash.bytes.begin(), hash.bytes.end());
  };
  for (const auto& [path, hash] : record.files) add(path, hash);
  for (const auto& [path, hash] : record.settled) add(kSettledMark + path, hash);
  return bytes;
}

// Nothing for bytes this release does not read: the abort then compares as without a record.
std::optional<SideFileRecord> decode_side_record(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < kSideRecordFixedSize || bytes[0] != kSideRecordVersion) return std::nullopt;
  SideFileRecord record;
  std::memcpy(record.target.bytes.data(), bytes.data() + 1, 32);
  std::memcpy(record.source.bytes.data(), bytes.data() + 33, 32);
  for (std::size_t at = kSideRecordFixedSize; at < bytes.size();) {
    // Every step below is checked before at moves, so at never passes the end and this unsigned
    // subtraction cannot wrap.
    if (bytes.size() - at < 4) return std::nullopt;
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i) size |= static_cast<std::uint32_t>(bytes[at + i]) << (8 * i);
    at += 4;
    // The length comes from the stored bytes, so the path and its hash must fit in what is left
    // before either is read. With 40 bytes left, a path of up to 8 passes. An entry cut short
    // discards the whole record, not only its tail.
    if (bytes.size() - at < std::size_t{size} + 32) return std::nullopt;
    std::string path(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
    Hash hash;
    std::memcpy(hash.bytes.data(), bytes.data() + at, 32);
    at += 32;
    // The mark is taken off again, so settled keys have the plain form that lookups use. Of two
    // equal keys the first stays.
    if (!path.empty() && path.front() == kSettledMark) record.settled.emplace(path.substr(1), hash);
    else record.files.emplace(std::move(path), hash);
  }
  return record;
}

// The staged spelling of the file at `path` when the merge settled its conflict itself (a text
// merged from both sides without conflicting lines, no side taken), or nothing.
MergeTask<std::optional<std::string>> settled_file(ContextRef repository, std::shared_ptr<State> staged,
                                                   std::string path) {
  using R = MergeResult<std::optional<std::string>>;
  using node::NodeFlags;
  auto finding = staged->find_node_link(repository, path);
  auto found = co_await std::move(finding);
  // A failed lookup counts as not settled, as do the root (node 0) and a node of a linked
  // repository. Only a failure to read a node that was found is passed on as an error.
  if (!found || found.value().is_invalid() || found.value().node == 0 ||
      found.value().repository.bytes != repository->id().bytes)
    co_return R(std::optional<std::string>());
  auto reading = staged->node(repository, found.value().node);
  auto read = co_await std::move(reading);
  if (!read) co_return R(Err(drav_error_set::forward_error<MergeError>(std::move(read).error(), "reading merged node")));
  const NodeFlags flags = read.value().node_flags();
  if (!read.value().is_file() || read.value().is_link() || !flags.contains(NodeFlags::StagedMergeResolved) ||
      flags.contains(NodeFlags::StagedDelete) || flags.contains(NodeFlags::StagedMergeMine) ||
      flags.contains(NodeFlags::StagedMergeTheirs))
    co_return R(std::optional<std::string>());
  // The path is read back from the state because the lookup may have matched another letter case,
  // and the file on disk is then opened by this spelling.
  auto naming = staged->node_path(repository, found.value().node);
  auto named = co_await std::move(naming);
  if (!named) co_return R(Err(drav_error_set::forward_error<MergeError>(std::move(named).error(), "reading merged node")));
  co_return R(std::optional<std::string>(std::move(named).value()));
}

}  // namespace

// Gives nothing where no regular file stands at the path, and an error only where hashing one
// fails. A failed status call counts as no file, whatever its cause.
MergeTask<std::optional<Hash>> hash_side_file(ContextRef repository, std::filesystem::path absolute) {
  using R = MergeResult<std::optional<Hash>>;
  auto probing = util::fs::on_blocking_pool(
      [absolute] {
        struct stat metadata {};
        return drav_storage::local::path_status(absolute.c_str(), &metadata, false) == 0 && S_ISREG(metadata.st_mode);
      },
      false);
  if (!co_await std::move(probing)) co_return R(std::optional<Hash>());
  auto hashing = immutable::hash_file(std::nullopt, repository, absolute, std::nullopt);
  auto hashed = co_await std::move(hashing);
  if (!hashed) {
    co_return R(Err(drav_error_set::forward_error<MergeError>(std::move(hashed).error(),
                                                              "hashing side file " + absolute.string())));
  }
  co_return R(std::optional<Hash>(hashed.value()));
}

// Settled paths are asked for first, so a settled file answers false even with side files recorded
// beside it. Otherwise one side file is enough: "Src/A.txt" is true when "src/a.txt~mine" is a
// key.
bool left_to_the_user(const SideFileRecord& record, std::string_view path) {
  const std::string lower = util::path::to_lowercase(path);
  if (record.settled.contains(lower)) return false;
  return std::any_of(std::begin(kSideSuffixes), std::end(kSideSuffixes),
                     [&](const char* suffix) { return record.files.contains(lower + suffix); });
}

// Run once the merge's files are on disk, since it hashes what stands there. The conflicts are
// held by reference across the awaits, so the caller keeps them alive until the task ends.
MergeTask<void> record_merge_side_files(ContextRef repository, std::shared_ptr<State> staged,
                                        const std::vector<ConflictPair>& conflicts) {
  using R = MergeResult<void>;
  instance::WorkingCopy* wc = repository->working_copy();
  auto root = repository->require_path();
  // Nothing is stored in these cases, and a record stored earlier stays as it is.
  if (!wc || !root || conflicts.empty()) co_return R();
  SideFileRecord record;
  record.target = staged->parent_self();
  record.source = staged->parent_other();
  for (const ConflictPair& pair : conflicts) {
    // The two sides may name the conflict by different paths, so both are looked at. Where they
    // are the same, the key checks below spare hashing a file twice.
    for (const util::path::RelativePath* path : {&pair.first.path, &pair.second.path}) {
      if (path->as_str().empty()) continue;
      auto settling = settled_file(repository, staged, std::string(path->as_str()));
      auto settled = co_await std::move(settling);
      if (!settled) co_return R(Err(std::move(settled).error()));
      if (settled.value()) {
        std::string key = util::path::to_lowercase(*settled.value());
        if (!record.settled.contains(key)) {
          auto hashing = hash_side_file(repository, root.value() / std::filesystem::path(*settled.value()));
          auto hashed = co_await std::move(hashing);
          if (!hashed) co_return R(Err(std::move(hashed).error()));
          if (hashed.value()) record.settled.emplace(std::move(key), *hashed.value());
        }
      }
      // The file is opened under the spelling of the conflict's path, while the key is
      // lower-cased: of "A.txt~base" and "a.txt~base" only the first one found is recorded.
      for (const char* suffix : kSideSuffixes) {
        std::string side = std::string(path->as_str()) + suffix;
        std::string key = util::path::to_lowercase(side);
        if (record.files.contains(key)) continue;
        auto hashing = hash_side_file(repository, root.value() / std::filesystem::path(side));
        auto hashed = co_await std::move(hashing);
        if (!hashed) co_return R(Err(std::move(hashed).error()));
        if (hashed.value()) record.files.emplace(std::move(key), *hashed.value());
      }
    }
  }
  // Stored even when no file was found, as the bare 65 bytes. The flush comes after, so that it
  // covers the new record.
  if (auto stored = store_working_copy_record(*wc, kSideRecordName, encode_side_record(record), kSideRecordFailure);
      !stored)
    co_return stored;
  auto flushing = repository->flush(true);
  co_return drav_error_set::forward<MergeError>(co_await std::move(flushing), "recording merge");
}

// Every failure here reads as no record, so the caller gets no error to handle. The staged state
// is held by reference and must outlive the task.
rt::Task<std::optional<SideFileRecord>> load_merge_side_files(ContextRef repository, const State& staged) {
  instance::WorkingCopy* wc = repository->working_copy();
  if (!wc) co_return std::nullopt;
  auto reading = read_working_copy_record(*wc, kSideRecordName);
  const std::optional<RecordBytes> read = co_await std::move(reading);
  if (!read || !*read) co_return std::nullopt;
  std::optional<SideFileRecord> record = decode_side_record(read->value());
  // A record left by another merge has other parents, and its hashes say nothing about the files
  // of this one.
  if (!record || record->target != staged.parent_self() || record->source != staged.parent_other())
    co_return std::nullopt;
  co_return record;
}

MergeTask<void> clear_merge_side_files(ContextRef repository) {
  using R = MergeResult<void>;
  instance::WorkingCopy* wc = repository->working_copy();
  // Without a value under the record's key there is nothing to clear, and the working copy is not
  // written.
  if (!wc || !wc->load_value(working_copy_record_key(*wc, kSideRecordName))) co_return R();
  co_return name_working_copy_record(*wc, kSideRecordName, Hash(), kSideRecordFailure);
}

}  // namespace drav_revision::merge
