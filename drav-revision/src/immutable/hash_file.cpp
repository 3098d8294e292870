#include "drav_revision/immutable/hash_file.h"

#include <sys/stat.h>

#include <vector>

#include "drav_base/log/log.h"
#include "drav_base/runtime/runtime.h"
#include "drav_revision/immutable/read.h"
#include "drav_revision/immutable/session.h"
#include "drav_storage/chunking/write_fragmented.h"
#include "drav_storage/content_hash/hash.h"
#include "drav_storage/file/mmap_read.h"
#include "drav_storage/fragment/fragment_list.h"
#include "drav_storage/limits/concurrency.h"
#include "drav_storage/limits/retry.h"
#include "drav_storage/local/long_path.h"
#include "drav_storage/read/load_fragment.h"

namespace drav_revision::immutable {

namespace rt = drav_base::runtime;
using drav_storage::FragmentListEntry;
using drav_storage::StorageError;

namespace {

struct FileChanged {
    std::string message() const { return "file changed while being read"; }
};

// Loads a list as stored, checked against its address, not decompressed: from the local store,
// else from the remote (kept locally as the repository's reads keep what they fetch). A working
// copy whose stores hold only the records of a file's chunks (calls that do not keep what they
// fetch) would otherwise learn nothing from the list and compare the file with the whole
// stored content, fetching all of it; the list is a few kilobytes.
rt::Task<std::optional<drav_storage::read::LoadedFragment>> load_list(std::shared_ptr<ContentRepository> repository,
                                                                      drav_base::Address address) {
    drav_storage::ReadOptions options = read_options_from_repository(*repository);
    options.decompressed = false;
    options.verify = true;
    auto loading = drav_storage::read::load_fragment(repository->immutable_store(), repository->id(), address, options,
                                                     resolve_session(repository));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::nullopt;
    co_return std::move(loaded).value();
}

std::vector<FragmentListEntry> entries_of(const drav_storage::SharedBytes& list) {
    const drav_storage::FragmentListView view(list.span());
    std::vector<FragmentListEntry> entries;
    entries.reserve(view.size());
    for (std::size_t i = 0; i < view.size(); ++i) entries.push_back(view.entry(i));
    return entries;
}

// How the mapped file stands against a known list: it holds every chunk the list names, each at
// its recorded place; one of its slices at a recorded place hashes otherwise (its bytes differ
// from the stored content there); or the list could not settle it (a sub-list that could not be
// opened or was no list, boundaries that do not fit the file).
enum class ListCheck { Matches, Differs, Unsettled };

// Sub-lists met on the way are opened in place.
rt::Task<ListCheck> check_known_list(std::shared_ptr<ContentRepository> repository, drav_base::Context context,
                                     std::vector<FragmentListEntry> entries, std::span<const std::uint8_t> file) {
    std::size_t i = 0;
    while (i < entries.size()) {
        const std::uint64_t here = entries[i].offset_content;
        const std::uint64_t next = i + 1 < entries.size() ? entries[i + 1].offset_content : file.size();
        if (next < here) co_return ListCheck::Unsettled;
        if (next - here > drav_storage::FRAGMENT_SIZE_THRESHOLD) {
            auto sub = co_await load_list(repository, drav_base::Address(entries[i].hash, context));
            if (!sub) co_return ListCheck::Unsettled;
            if (!(sub->first.flags & drav_storage::FLAG_FRAGMENTED)) {
                DRAV_LOG_WARN("drav_storage::write", "Subfragment was not expected fragment list");
                co_return ListCheck::Unsettled;
            }
            std::vector<FragmentListEntry> inner = entries_of(sub->second);
            entries.erase(entries.begin() + static_cast<long>(i));
            entries.insert(entries.begin() + static_cast<long>(i), inner.begin(), inner.end());
            continue;
        }
        if (next > file.size()) co_return ListCheck::Unsettled;
        if (drav_storage::hash::hash_slice(file.subspan(here, next - here)) != entries[i].hash)
            co_return ListCheck::Differs;
        ++i;
    }
    co_return ListCheck::Matches;
}

rt::Task<drav_base::Result<FileHash, StorageError>> hash_file_storage(
    std::optional<std::uint64_t> expected_size, std::shared_ptr<ContentRepository> repository,
    std::filesystem::path path, std::optional<drav_base::Address> known) {
    auto permit = drav_error_set::forward<StorageError>(co_await drav_storage::concurrency::file_count_limit_acquire(),
                                                        "permit failed");
    if (!permit) co_return drav_base::Err(std::move(permit).error());

    struct stat st {};
    if (drav_storage::local::path_status(path.c_str(), &st, true) != 0) {
        co_return drav_base::Err(StorageError::internal_with_context(std::error_code(errno, std::system_category()),
                                                                     "failed to query file metadata: " + path.string()));
    }
    if (st.st_size == 0) co_return FileHash{};

    // Sizes are taken from the opened file, not from the look above: an editor that saves by
    // renaming a new file over the old one may replace it in between, and the bytes hashed must
    // be one whole version of the file.
    drav_storage::Retry retry{10, 10000, 0, 10, 0.1f};
    std::optional<drav_storage::FileBytes> file;
    while (!file) {
        auto opened = co_await drav_storage::open_mmap_read(path);
        if (opened) {
            file.emplace(std::move(opened).value());
            break;
        }
        std::error_code error = opened.error();
        if (co_await retry.wait()) continue;
        co_return drav_base::Err(StorageError::internal_with_context(error, "open file: " + path.string()));
    }
    const auto size = static_cast<std::uint64_t>(file->size());
    if (size == 0) co_return FileHash{};
    if (size <= drav_storage::FRAGMENT_SIZE_THRESHOLD) co_return FileHash{drav_storage::hash::hash_slice(file->span()), false};
    // The chunking below runs on the compute pool: its set-up overlaps the known list's load.
    rt::prepare_compute_pool();

    std::optional<std::vector<FragmentListEntry>> candidate;
    if (known && !known->hash.is_zero() && (!expected_size || *expected_size == size)) {
        auto list = co_await load_list(repository, *known);
        if (list && (list->first.flags & drav_storage::FLAG_FRAGMENTED) && list->first.size_content == size)
            candidate = entries_of(list->second);
    }

    FileHash result;
    ListCheck check = ListCheck::Unsettled;
    if (candidate) {
        check = co_await check_known_list(repository, known->context, std::move(*candidate), file->span());
        if (check == ListCheck::Matches) result.hash = known->hash;
        result.differs_from_known = check == ListCheck::Differs;
    }
    if (check != ListCheck::Matches) {
        auto hashing = drav_storage::write_fragmented_view(drav_storage::WriteOptions{}, repository->immutable_store(),
                                                           file->view(), repository->id(), drav_base::Context(),
                                                           nullptr, nullptr, true);
        auto hashed = co_await std::move(hashing);
        if (!hashed) co_return drav_base::Err(std::move(hashed).error());
        result.hash = hashed.value().first.hash;
    }
    // A file shortened while mapped reads as zeros from there on: its hash means nothing.
    if (file->shrunk())
        co_return drav_base::Err(StorageError::internal_with_context(FileChanged{}, "open file: " + path.string()));
    co_return result;
}

}  // namespace

rt::Task<drav_base::Result<FileHash, ImmutableError>> hash_file_against(
    std::optional<std::uint64_t> expected_size, std::shared_ptr<ContentRepository> repository,
    std::filesystem::path path, std::optional<drav_base::Address> known) {
    auto hashing = hash_file_storage(expected_size, std::move(repository), std::move(path), known);
    co_return drav_error_set::forward<ImmutableError>(co_await std::move(hashing), "hashing file");
}

rt::Task<drav_base::Result<drav_base::Hash, ImmutableError>> hash_file(std::optional<std::uint64_t> expected_size,
                                                                       std::shared_ptr<ContentRepository> repository,
                                                                       std::filesystem::path path,
                                                                       std::optional<drav_base::Address> known) {
    auto hashing = hash_file_against(expected_size, std::move(repository), std::move(path), known);
    auto hashed = co_await std::move(hashing);
    if (!hashed) co_return drav_base::Err(std::move(hashed).error());
    co_return hashed.value().hash;
}

}  // namespace drav_revision::immutable
