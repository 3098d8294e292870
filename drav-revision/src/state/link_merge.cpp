// The link merge state: the links a merge of linked repositories has already merged, stored
// as one blob (a count, a zero word, then the entries) named by the header.
#include <cstring>

#include "drav_revision/state/state.h"
#include "state_io.h"

namespace drav_revision::state {

using drav_base::Err;

// The blob is 8 bytes of head followed by the entries in their memory layout, so changing
// LinkMergeEntry changes the stored form. An empty list is still written, as the head alone.
StateTask<drav_base::Address> State::serialize_link_merge_state(RepositoryRef repository,
                                                                 std::vector<LinkMergeEntry> entries) {
    // The zero fill supplies the second word of the head: the count covers only the first 4 of the
    // 8 bytes.
    std::vector<std::uint8_t> blob(8 + entries.size() * sizeof(LinkMergeEntry), 0);
    const std::uint32_t count = static_cast<std::uint32_t>(entries.size());
    std::memcpy(blob.data(), &count, sizeof count);
    if (!entries.empty()) std::memcpy(blob.data() + 8, entries.data(), entries.size() * sizeof(LinkMergeEntry));
    auto writing = immutable::write_with_tracker(repository, drav_base::Bytes::from_vector(std::move(blob)),
                                                 drav_base::Context(), io::state_write_options(*repository, false),
                                                 nullptr);
    auto written = co_await std::move(writing);
    if (!written)
        co_return Err(StateErrors::internal_with_context(std::move(written).error(), "Failed to serialize link merge state"));
    const drav_base::Address address = written.value().first;
    // Set only after the write succeeded, so a failed write leaves the header naming the earlier
    // blob.
    set_link_merge_hash(address.hash);
    co_return address;
}

// An unset hash and a blob shorter than its head both give an empty list rather than an error;
// only a failed read is reported.
StateTask<std::vector<LinkMergeEntry>> State::deserialize_link_merge_state(RepositoryRef repository) {
    std::vector<LinkMergeEntry> entries;
    const drav_base::Hash hash = link_merge_hash();
    if (hash.is_zero()) co_return entries;
    immutable::ReadOptions options = immutable::read_options_from_repository(*repository);
    options.max_size = LINK_LIST_READ_LIMIT;
    auto reading = immutable::read(std::nullopt, options, repository, drav_base::Address::zero_context_hash(hash));
    auto read = co_await std::move(reading);
    if (!read) co_return Err(StateErrors::internal_with_context(std::move(read).error(), "Failed to read link merge state"));
    const drav_base::Bytes& bytes = read.value();
    if (bytes.size() < 8) co_return entries;
    std::uint32_t count;
    std::memcpy(&count, bytes.data(), sizeof count);
    // Room for the whole records the blob holds, never for a larger stored count.
    const std::size_t present = (bytes.size() - 8) / sizeof(LinkMergeEntry);
    // The smaller number wins. A stored count of 5 with room for 3 whole records gives 3 entries,
    // and a count of 2 with the same bytes gives 2.
    entries.resize(std::min<std::size_t>(count, present));
    if (!entries.empty())
        std::memcpy(static_cast<void*>(entries.data()), bytes.data() + 8, entries.size() * sizeof(LinkMergeEntry));
    co_return entries;
}

}  // namespace drav_revision::state
