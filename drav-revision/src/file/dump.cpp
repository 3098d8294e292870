/*
 * Reports what the immutable store holds for an address, as an event with flags, sizes and the
 * kind of match. A path takes a longer way: it is made relative, looked up in the state that
 * working_state_hash selects, and its node's address then goes through the same query. The figures
 * leave only by the event; the returned result tells success or failure.
 */
#include "drav_revision/file/dump.h"

#include "drav_revision/anchor/anchors.h"
#include "drav_revision/file/working_state.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/state/state.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_revision/util/path/relative_path.h"

#include <algorithm>

namespace drav_revision::file::dump {

namespace rt = drav_base::runtime;
using drav_base::Err;
using Out = drav_base::Result<void, DumpError>;

namespace {

using QueryResult = drav_base::Result<std::pair<drav_base::Fragment, drav_storage::StoreMatch>, drav_storage::StoreError>;

}  // namespace

// An address that the store does not know is not an error: the event is still sent, with the match
// value saying so. Only a failed query returns an error, and then no event goes out.
rt::Task<Out> dump_address(repository::RepositoryRef repository, drav_base::Address address) {
    auto store = repository->immutable_store();
    const drav_base::Context partition = repository->id();
    // The query may block, so it runs on the blocking pool while the coroutine waits. The lambda
    // holds its own copies of what it needs, and the second argument is the result handed back if
    // the task itself fails.
    auto querying = util::fs::on_blocking_pool(
        [store, partition, address]() -> QueryResult {
            return store->query(partition, address, drav_storage::StoreMatch::MatchFull);
        },
        QueryResult(Err(drav_storage::StoreError::internal("background task failed"))));
    auto answer = co_await std::move(querying);
    if (!answer) {
        co_return Out(Err(DumpError::internal_with_context(drav_error_set::StringError{answer.error().display()},
                                                           "querying fragment from immutable store")));
    }
    const auto& [fragment, match] = answer.value();
    DravFileDumpEventData data{};
    std::copy(address.hash.bytes.begin(), address.hash.bytes.end(), data.address);
    // The event carries the address as one run of bytes, the hash first and the context from byte
    // 32 on.
    std::copy(address.context.bytes.begin(), address.context.bytes.end(), data.address + 32);
    // Without a match the fragment describes nothing, so flags and sizes keep the zeros from the
    // initialization.
    if (match != drav_storage::StoreMatch::MatchNone) {
        data.flags = fragment.flags;
        data.size_payload = fragment.size_payload;
        data.size_content = fragment.size_content;
    }
    data.match = static_cast<std::uint8_t>(static_cast<std::uint32_t>(match) & 0xFF);
    interface::send_event(interface::Event::make(DRAV_EVENT_FILE_DUMP, data));
    co_return Out();
}

rt::Task<Out> dump_file(repository::RepositoryRef repository, std::string path) {
    auto root = repository->require_path();
    if (!root) co_return Out(Err(DumpError(drav_base::error::InvalidArguments{root.error()})));
    auto relative = util::path::RelativePath::new_from_user_path(root.value(), path);
    if (!relative) co_return Out(Err(drav_error_set::forward_error<DumpError>(std::move(relative).error(), "invalid path")));
    auto choosing = working_state_hash(repository);
    auto chosen = co_await std::move(choosing);
    if (!chosen) {
        co_return Out(Err(drav_error_set::forward_error<DumpError>(std::move(chosen).error(),
                                                                   "deserializing current anchor")));
    }
    auto loading = state::State::deserialize(repository, chosen.value());
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Out(Err(drav_error_set::forward_error<DumpError>(std::move(loaded).error(), "deserializing state")));
    auto state = loaded.value();
    auto finding = state->find_node_link(repository, std::string(relative.value().as_str()));
    auto found = co_await std::move(finding);
    if (!found) co_return Out(Err(DumpError::internal_with_context(std::move(found).error(), "invalid node")));
    const std::uint32_t index = found.value().node;
    // Index 0 is the root, which is refused with the same text as a path that was not found.
    if (index == 0 || index == node::INVALID) co_return Out(Err(DumpError::internal("invalid node")));
    auto reading = state->node(repository, index);
    auto read = co_await std::move(reading);
    if (!read) co_return Out(Err(DumpError::internal_with_context(std::move(read).error(), "invalid node")));
    auto dumping = dump_address(repository, read.value().address);
    co_return co_await std::move(dumping);
}

}  // namespace drav_revision::file::dump
