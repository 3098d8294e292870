// The history walk behind revision lookups: where it starts, how it steps from state to parent,
// and the batches that bring missing history into the local store before it is read.
#include "drav_revision/switch/find.h"

#include <cctype>
#include <set>

#include "drav_base/log/log.h"
#include "drav_revision/branch/records.h"
#include "drav_revision/immutable/read.h"
#include "drav_revision/immutable/write.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_revision/util/path/relative_path.h"

namespace drav_revision::find {

using drav_base::Context;
using drav_base::Err;
using drav_base::Hash;
using drav_base::Result;
using drav_error_set::StringError;
namespace rt = drav_base::runtime;

namespace {

// Revisions are found by walking from a branch's newest state through parent hashes until a
// predicate settles it. The number and prefix searches only supply that predicate; find_revision
// picks the start and find_revision_from runs the loop, the one place that judges a state. When
// the loop meets a state that is not stored locally, batch_load_history asks the server for a run
// of history and caches it, so later steps can read from the local store. Without a reachable
// server the same code works on local records alone. A zero hash marks the end of history
// throughout.
constexpr const char* kTarget = "drav_revision::find";
constexpr std::size_t kBatch = 100;
constexpr std::size_t kStateSize = 320;

FindError failure(std::string text) { return FindError::internal(std::move(text)); }

// The server's revision service, when the repository is connected to one.
rt::Task<std::shared_ptr<drav_transport::traits::Revision>> remote_revision(const repository::RepositoryRef& context) {
    // Both a failed connection and a refused service become a null pointer, so callers need a
    // single test and carry on with local data.
    auto connecting = context->remote_connection();
    auto connection = co_await std::move(connecting);
    if (!connection) co_return nullptr;
    auto asking = connection.value()->revision(context->id());
    auto service = co_await std::move(asking);
    if (!service) co_return nullptr;
    co_return service.value();
}

// The server's latest is preferred because the local record may lag behind it. The local record is
// read when there is no service, the query fails or the server answers with a zero hash. If that
// fails too, the result stays zero and the walk ends at once with "no revision found".
rt::Task<Hash> start_of(const repository::RepositoryRef& context, Context branch) {
    Hash start;
    if (auto service = co_await remote_revision(context)) {
        auto querying = service->branch_query(branch, std::nullopt);
        if (auto queried = co_await std::move(querying)) start = queried.value().latest;
    }
    if (start.is_zero()) {
        auto loading = branch::load_latest(context, branch);
        if (auto loaded = co_await std::move(loading)) start = loaded.value();
    }
    DRAV_LOG_DEBUG(kTarget, "Find start revision " + start.to_string());
    co_return start;
}

// States of the server's list whose bytes hash to the hash they came with go into the local
// store; anything else is left out.
rt::Task<void> cache_revision_list_states(const repository::RepositoryRef& context,
                                          const std::vector<drav_transport::types::RevisionListItem>& items) {
    for (const auto& item : items) {
        if (item.state.size() != kStateSize) continue;
        if (Hash::hash_buffer(item.state) != item.signature) continue;
        auto options = immutable::write_options_from_repository(*context);
        // The outcome of the write is dropped on purpose: caching is best effort, and the walk
        // learns whether a state is readable when it deserializes it.
        auto writing = immutable::write_with_tracker(context, drav_storage::SharedBytes::copy_of(
                                                                  std::span<const std::uint8_t>(item.state)),
                                                     Context(), options, nullptr);
        (void)co_await std::move(writing);
    }
}

// The ids of the branches the working copy's records name, in the order the records list them,
// each once; a listing that fails part way gives what it read before.
rt::Task<std::vector<Context>> local_branches(const repository::RepositoryRef& context) {
    auto names = branch::list(context);
    if (!names) co_return std::vector<Context>();
    auto stream = std::make_shared<drav_storage::KeyValueStream>(std::move(names).value());
    // The stream is drained on the blocking pool. The closure captures the shared pointer by
    // value, so the stream lives as long as the closure does.
    auto reading = util::fs::on_blocking_pool(
        [stream]() {
            std::vector<Context> ids;
            std::set<Context> seen;
            while (auto item = stream->next()) {
                if (!*item) break;
                const Context id = item->value().second.to_context();
                // The set filters duplicates while the vector keeps the order, so records naming
                // ids 7, 3, 7 give 7, 3. Zero ids are passed over.
                if (!id.is_zero() && seen.insert(id).second) ids.push_back(id);
            }
            return ids;
        },
        std::vector<Context>());
    co_return co_await std::move(reading);
}

}  // namespace

// Gives hashes from start towards older parents: first those readable locally, then those the
// server lists from the first gap on. Any failure on the server's side shortens the list instead
// of raising an error, and a zero start gives an empty list without contacting the server.
rt::Task<std::vector<Hash>> batch_load_history(repository::RepositoryRef context, Hash start) {
    std::vector<Hash> list;
    list.reserve(kBatch);
    Hash h = start;
    while (!h.is_zero() && list.size() < kBatch) {
        if (!immutable::is_stored_local(*context, drav_base::Address::zero_context_hash(h))) break;
        auto loading = state::State::deserialize(context, h);
        auto loaded = co_await std::move(loading);
        if (!loaded) break;
        list.push_back(h);
        h = loaded.value()->parent_self();
    }
    // A zero hash means history is complete and a full list means the batch is done; neither needs
    // the server. Otherwise h is the first state that is absent or unreadable, which is where the
    // server's list has to start.
    if (h.is_zero() || list.size() == kBatch) co_return list;
    auto service = co_await remote_revision(context);
    if (!service) co_return list;
    DRAV_LOG_DEBUG(kTarget, "Query remote for revision state history");
    auto listing = service->revision_list(drav_transport::types::RevisionListStart(h));
    auto listed = co_await std::move(listing);
    if (!listed) co_return list;
    DRAV_LOG_DEBUG(kTarget, "Got " + std::to_string(listed.value().items.size()) + " revisions");
    co_await cache_revision_list_states(context, listed.value().items);
    // Every listed signature is added, including items the cache step left out, so a hash in the
    // result is no proof that its state is stored. The server's part is not cut to kBatch either:
    // 30 local states and 90 listed ones give 120 entries.
    for (const auto& item : listed.value().items) list.push_back(item.signature);
    co_return list;
}

FindTask<metadata::Metadata> load_revision_metadata(repository::RepositoryRef context, Hash hash) {
    // A revision without metadata is valid and yields an empty object, not an error.
    if (hash.is_zero()) co_return metadata::Metadata();
    auto options = immutable::read_options_from_repository(*context);
    auto reading = immutable::read(std::nullopt, options, context, drav_base::Address::zero_context_hash(hash));
    auto read = co_await std::move(reading);
    if (!read) co_return Err(FindError::internal_with_context(StringError{read.error().message()}, "reading metadata"));
    const auto bytes = read.value().span();
    // The header is checked before parsing, so a blob that is not metadata is reported as corrupt
    // and never reaches from_bytes.
    if (!metadata::Metadata::check_header(bytes)) co_return Err(failure("metadata blob is corrupt"));
    co_return metadata::Metadata::from_bytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

FindTask<SearchResult> find_revision_from(repository::RepositoryRef context, Hash start,
                                          std::optional<std::uint64_t> limit, bool with_metadata,
                                          Predicate predicate) {
    using Out = Result<SearchResult, FindError>;
    std::uint64_t n = 0;
    Hash h = start;
    // Captures n by reference so that the log shows the count at the moment the walk gives up.
    auto none = [&n] {
        DRAV_LOG_DEBUG(kTarget, "Found NO matching revision after " + std::to_string(n) + " iterations");
        return Out(Err(failure("no revision found")));
    };
    while (true) {
        // Tested before the limit, so a walk that runs out of history exactly at its limit reports
        // "no revision found" and not "search limit reached".
        if (h.is_zero()) co_return none();
        ++n;
        // The start counts as the first state. With a limit of 3, three states are judged and the
        // fourth makes n 4 and ends the search; a limit of 0 fails before anything is judged.
        if (limit && n > *limit) co_return Out(Err(failure("search limit reached")));
        // Called for its effect on the local store, so the returned hashes are ignored. If nothing
        // could be fetched, the deserialization below decides whether the walk can go on.
        if (!immutable::is_stored_local(*context, drav_base::Address::zero_context_hash(h))) {
            (void)co_await batch_load_history(context, h);
        }
        auto loading = state::State::deserialize(context, h);
        auto loaded = co_await std::move(loading);
        if (!loaded) {
            co_return Out(Err(FindError::internal_with_context(StringError{loaded.error().message()},
                                                               "deserializing state")));
        }
        const std::shared_ptr<state::State> current = std::move(loaded).value();
        std::optional<metadata::Metadata> blob;
        // Metadata costs an extra read for each state, so it is loaded on request only; otherwise
        // the predicate gets a null pointer. A failed read ends the whole search, even at a state
        // the predicate would have passed over.
        if (with_metadata) {
            auto reading = load_revision_metadata(context, current->metadata_hash());
            auto read = co_await std::move(reading);
            if (!read) {
                co_return Out(Err(FindError::internal_with_context(StringError{read.error().message()},
                                                                   "deserializing metadata")));
            }
            blob = std::move(read).value();
        }
        switch (predicate(*current, blob ? &*blob : nullptr)) {
            case Verdict::match:
                DRAV_LOG_DEBUG(kTarget, "Found matching revision " + h.to_string() + " after " + std::to_string(n) +
                                            " iterations");
                co_return Out(SearchResult{h, std::move(blob)});
            // The break leaves the switch, not the loop, which goes on with the parent.
            case Verdict::keep_going: h = current->parent_self(); break;
            // An abort returns the same error as exhausted history; only the log tells the two
            // apart.
            case Verdict::abort:
                DRAV_LOG_DEBUG(kTarget, "Revision " + h.to_string() + " does not match, abort search");
                co_return none();
        }
    }
}

FindTask<SearchResult> find_revision(repository::RepositoryRef context, Context branch,
                                     std::optional<std::uint64_t> limit, bool with_metadata, Predicate predicate) {
    // start_of borrows the context by reference, so it must finish before the context is moved
    // into the walk.
    const Hash start = co_await start_of(context, branch);
    auto walking = find_revision_from(std::move(context), start, limit, with_metadata, std::move(predicate));
    co_return co_await std::move(walking);
}

FindTask<Hash> revision_by_number(repository::RepositoryRef context, Context branch, std::uint64_t number) {
    DRAV_LOG_DEBUG(kTarget, "Find revision " + std::to_string(number));
    auto walking = find_revision(std::move(context), branch, std::nullopt, false,
                                 [number](const state::State& s, const metadata::Metadata*) {
                                     const std::uint64_t r = s.revision_number();
                                     if (r == number) {
                                         DRAV_LOG_DEBUG(kTarget, "Revision number " + std::to_string(r) +
                                                                     " match search number " + std::to_string(number) +
                                                                     " for revision " + s.revision().to_string());
                                         return Verdict::match;
                                     }
                                     // Relies on numbers falling towards the parents. Looking for
                                     // 5 from 8, the walk passes 8, 7 and 6 and matches 5; if it
                                     // met 4 first, it would abort, since older states are lower
                                     // still.
                                     if (r > number) return Verdict::keep_going;
                                     DRAV_LOG_DEBUG(kTarget, "Revision number " + std::to_string(r) +
                                                                 " less than search number " + std::to_string(number) +
                                                                 " for revision " + s.revision().to_string());
                                     return Verdict::abort;
                                 });
    auto found = co_await std::move(walking);
    if (!found) co_return Err(std::move(found).error());
    co_return found.value().state;
}

FindTask<Hash> revision_by_string_in_branch(std::optional<std::uint64_t> limit, repository::RepositoryRef context,
                                            std::string text, Context branch) {
    // An empty prefix would match the very first state, because every string starts with it.
    if (text.empty()) co_return Err(failure("signature too short"));
    if (text.size() > 64) co_return Err(failure("signature too long"));
    // starts_with compares exactly, so "AB12" has to become "ab12" before it is held against the
    // digits.
    const std::string prefix = util::path::to_lowercase(text);
    auto walking = find_revision(std::move(context), branch, limit, false,
                                 [prefix](const state::State& s, const metadata::Metadata*) {
                                     const std::string digits = s.revision().to_string();
                                     // The first hit ends the walk, so of two revisions sharing
                                     // the prefix the one nearer the branch's latest is returned.
                                     return digits.starts_with(prefix) ? Verdict::match : Verdict::keep_going;
                                 });
    auto found = co_await std::move(walking);
    if (!found) co_return Err(std::move(found).error());
    co_return found.value().state;
}

// Searches the given branch, then the other local ones, then the server's. The limit applies to
// each branch's walk separately, not to the total.
FindTask<Hash> revision_by_string(std::optional<std::uint64_t> limit, repository::RepositoryRef context,
                                  std::string text, Context branch) {
    if (!branch.is_zero()) {
        auto searching = revision_by_string_in_branch(limit, context, text, branch);
        if (auto found = co_await std::move(searching)) co_return found.value();
    }
    // A branch whose walk fails or finds nothing leaves the search to the next one.
    auto listing_local = local_branches(context);
    for (const Context& other : co_await std::move(listing_local)) {
        // The given branch was already searched above. A zero branch skips nothing here, as
        // local_branches leaves zero ids out.
        if (other == branch) continue;
        auto searching = revision_by_string_in_branch(limit, context, text, other);
        if (auto found = co_await std::move(searching)) co_return found.value();
    }
    if (auto service = co_await remote_revision(context)) {
        auto listing = service->branch_list();
        auto listed = co_await std::move(listing);
        if (listed) {
            for (const auto& remote : listed.value()) {
                auto searching = revision_by_string_in_branch(limit, context, text, remote.id);
                if (auto found = co_await std::move(searching)) co_return found.value();
            }
        }
    }
    co_return Err(failure("no revision found"));
}

}  // namespace drav_revision::find
