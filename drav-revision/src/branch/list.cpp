// The branch listing: one task per branch reads its metadata and sends its entry, at most
// about a hundred at a time; then the archived branches; then the server's.
#include "drav_revision/branch/list.h"

#include <atomic>
#include <mutex>
#include <set>

#include "drav_base/runtime/join_set.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/branch/events.h"
#include "drav_revision/branch/metadata.h"
#include "drav_revision/branch/remote.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/util/fs/blocking.h"

namespace drav_revision::branch {

namespace rt = drav_base::runtime;
using drav_base::Context;
using drav_base::Err;
using drav_base::Hash;
using drav_base::Result;

namespace {

constexpr std::size_t kRunningLimit = 100;

struct Listing {
    std::mutex mu;
    std::set<Context> seen;
    std::atomic<std::uint64_t> count{0};

    void see(const Context& id) {
        std::lock_guard lock(mu);
        seen.insert(id);
    }
    bool was_seen(const Context& id) {
        std::lock_guard lock(mu);
        return seen.count(id) != 0;
    }
};

BranchTask<void> live_entry(repository::RepositoryRef repository, Context id, Context current,
                            std::shared_ptr<Listing> listing, bool archived) {
    using Out = Result<void, BranchError>;
    if (archived) listing->see(id);
    auto hashing = metadata_hash(repository, id);
    auto hash = co_await std::move(hashing);
    if (!hash) co_return Out(Err(std::move(hash).error()));
    auto loading = load_metadata(repository, hash.value());
    auto record = co_await std::move(loading);
    if (!record) co_return Out(Err(std::move(record).error()));
    ListEntry entry;
    entry.id = id;
    auto stored_name = name(record.value());
    if (!stored_name) co_return Out(Err(std::move(stored_name).error()));
    entry.name = stored_name.value();
    if (auto kind = category(record.value())) entry.category = kind.value();
    auto heading = load_latest(repository, id);
    if (auto head = co_await std::move(heading)) entry.latest = head.value();
    entry.stack = stack(record.value());
    auto maker = creator(record.value());
    if (!maker) co_return Out(Err(std::move(maker).error()));
    entry.creator = maker.value();
    entry.created = created(record.value());
    entry.current = id == current;
    interface::send_event(list_entry_event(entry));
    listing->count.fetch_add(1);
    co_return Out();
}

BranchTask<void> archived_entry(repository::RepositoryRef repository, Hash metadata_hash,
                                std::shared_ptr<Listing> listing) {
    using Out = Result<void, BranchError>;
    auto loading = load_metadata(repository, metadata_hash);
    auto record = co_await std::move(loading);
    if (!record) co_return Out();
    auto id_bytes = record.value().get("id");
    if (!id_bytes) co_return Out();
    ListEntry entry;
    if (id_bytes.value().size() >= 16) std::copy_n(id_bytes.value().data(), 16, entry.id.bytes.begin());
    if (listing->was_seen(entry.id)) co_return Out();
    auto stored_name = name(record.value());
    if (!stored_name) co_return Out(Err(std::move(stored_name).error()));
    entry.name = stored_name.value();
    if (auto kind = category(record.value())) entry.category = kind.value();
    entry.stack = stack(record.value());
    auto maker = creator(record.value());
    if (!maker) co_return Out(Err(std::move(maker).error()));
    entry.creator = maker.value();
    entry.created = created(record.value());
    entry.archived = true;
    interface::send_event(list_entry_event(entry));
    listing->count.fetch_add(1);
    co_return Out();
}

// The next item of a store listing, read on the blocking pool.
rt::Task<std::optional<drav_storage::KeyValueItem>> next_item(std::shared_ptr<drav_storage::KeyValueStream> stream) {
    return util::fs::on_blocking_pool([stream]() { return stream->next(); },
                                      std::optional<drav_storage::KeyValueItem>());
}

// Spawns one task per listed value, keeping at most kRunningLimit running; every result is
// dropped: a branch that cannot be read is left out of the listing.
template <class MakeTask>
rt::Task<Result<void, BranchError>> run_section(drav_storage::KeyValueStream stream, MakeTask make_task,
                                                const char* failure_context) {
    using Out = Result<void, BranchError>;
    auto shared = std::make_shared<drav_storage::KeyValueStream>(std::move(stream));
    rt::JoinSet<Result<void, BranchError>> tasks;
    while (true) {
        auto reading = next_item(shared);
        auto item = co_await std::move(reading);
        if (!item) break;
        if (!*item) {
            while (!tasks.empty()) (void)co_await tasks.join_next();
            co_return Out(Err(BranchError::internal_with_context(
                drav_error_set::StringError{item->error().display()}, failure_context)));
        }
        tasks.spawn(make_task(item->value().second));
        while (tasks.size() > kRunningLimit) (void)co_await tasks.join_next();
    }
    while (!tasks.empty()) (void)co_await tasks.join_next();
    co_return Out();
}

}  // namespace

BranchTask<void> list_output(repository::RepositoryRef repository, bool archived) {
    using Out = Result<void, BranchError>;
    const auto& options = interface::execution_context()->options();
    if (options.remote != 0) {
        auto listing = list_remote_output(repository, true);
        co_return co_await std::move(listing);
    }

    interface::send_event(list_begin_event(DRAV_BRANCH_LOCATION_LOCAL));
    Context current;
    if (instance::WorkingCopy* wc = repository->working_copy()) {
        auto loading = anchor::load_current_anchor(*wc);
        auto anchor = co_await std::move(loading);
        if (!anchor) {
            co_return Out(Err(drav_error_set::forward_error<BranchError>(
                std::move(anchor).error(), "Failed to deserialize current revision anchor")));
        }
        current = anchor.value().branch;
    }
    auto listing = std::make_shared<Listing>();
    auto names = list(repository);
    if (!names) co_return Out(Err(std::move(names).error()));
    auto live = run_section(
        std::move(names).value(),
        [repository, current, listing, archived](const Hash& value) {
            return live_entry(repository, value.to_context(), current, listing, archived);
        },
        "Failed to list branches from store");
    if (auto done = co_await std::move(live); !done) co_return done;
    interface::send_event(list_end_event(DRAV_BRANCH_LOCATION_LOCAL, listing->count.load()));

    if (archived) {
        interface::send_event(list_begin_event(DRAV_BRANCH_LOCATION_LOCAL));
        auto archive = std::make_shared<Listing>();
        {
            std::lock_guard lock(listing->mu);
            archive->seen = listing->seen;
        }
        auto section = run_section(
            repository->mutable_store()->list(repository->id(), 1),
            [repository, archive](const Hash& value) { return archived_entry(repository, value, archive); },
            "Failed to list branch metadata from store");
        if (auto done = co_await std::move(section); !done) co_return done;
        interface::send_event(list_end_event(DRAV_BRANCH_LOCATION_LOCAL, archive->count.load()));
    }

    if (options.local == 0) {
        auto remote = list_remote_output(repository, false);
        co_return co_await std::move(remote);
    }
    co_return Out();
}

}  // namespace drav_revision::branch
