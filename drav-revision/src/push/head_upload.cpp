// The upload of one locally built revision and the move of the server's branch head to it.
#include "drav_revision/push/head_upload.h"

#include <chrono>

#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/runtime.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_transport/connection.h"
#include "drav_transport/pipeline_session.h"

namespace drav_revision::branch::push {

namespace rt = drav_base::runtime;
using drav_base::Err;

namespace {

// Changes the error type to PushError and adds the context in one expression; a success keeps its
// value.
template <class T, class E>
drav_base::Result<T, PushError> step(drav_base::Result<T, E>&& result, std::string_view context) {
    return drav_error_set::forward<PushError>(std::move(result), context);
}

// The meaning depends on the event: start carries the fragments offered and 0, progress carries
// pushed and total, done carries pushed and 0.
struct TwoCounts {
    std::uint64_t first;
    std::uint64_t second;
};

void send_counts(std::uint32_t kind, std::uint64_t first, std::uint64_t second) {
    interface::send_event(interface::Event::make(kind, TwoCounts{first, second}));
}

// Has no exit of its own, so whoever spawns it must abort it. The shared pointer keeps the
// counters alive for as long as the task exists.
rt::Task<void> ticker(std::shared_ptr<UploadProgress> progress, std::uint32_t kind) {
    for (;;) {
        send_counts(kind, progress->pushed.load(), progress->total.load());
        co_await rt::sleep_for(std::chrono::seconds(1));
    }
}

}  // namespace

PushTask<drav_transport::types::BranchPushResult> upload_and_push_head(repository::RepositoryRef repository,
                                                                       repository::ConnectionRef remote,
                                                                       drav_base::Context branch,
                                                                       drav_base::Hash revision,
                                                                       std::vector<drav_base::Address> fragments,
                                                                       HeadUploadEvents events) {
    using R = drav_base::Result<drav_transport::types::BranchPushResult, PushError>;
    // Counts everything offered, including what the server may already hold, and must run before
    // fragments is moved into the query.
    send_counts(events.start, fragments.size(), 0);
    // An own copy, because the text is needed again for the pipeline session, several suspensions
    // later.
    const std::string client_id(interface::execution_context()->client_id_text());
    auto opening_session = remote->session(repository->id(), client_id);
    auto session = step(co_await std::move(opening_session), "opening storage session");
    if (!session) co_return R(Err(std::move(session).error()));
    auto opening_client = remote->revision(repository->id());
    auto client = step(co_await std::move(opening_client), "opening revision protocol");
    if (!client) co_return R(Err(std::move(client).error()));

    // Stays empty when the remote's configuration gives no limit; push_query then uses its
    // default.
    std::optional<std::uint64_t> batch_limit;
    if (remote->environment.config && remote->environment.config->max_query_batch) {
        batch_limit = *remote->environment.config->max_query_batch;
    }
    auto querying = push_query(batch_limit, session.value(), std::move(fragments));
    auto missing = step(co_await std::move(querying), "querying missing fragments from server");
    if (!missing) co_return R(Err(std::move(missing).error()));

    auto progress = std::make_shared<UploadProgress>();
    // Set before the ticker starts, so its first event already shows the real total, and before
    // missing is moved away.
    progress->total = missing.value().size();
    auto upload = drav_transport::pipeline_session(remote, repository->id(), client_id);
    auto ticking = rt::spawn(rt::ObservedTask<void>(ticker(progress, events.progress)));
    auto uploading = push_fragments(repository, upload, std::move(missing).value(), progress);
    auto uploaded = step(co_await std::move(uploading), "pushing fragments to remote");
    // Comes before the result is checked, so the ticker stops after a failed upload too.
    ticking.abort();
    if (!uploaded) co_return R(Err(std::move(uploaded).error()));
    send_counts(events.done, progress->pushed.load(), 0);

    // The head moves last, after every upload has been joined without failure. Sent earlier, it
    // could make the branch name a revision whose fragments the server still lacks.
    auto pushing = client.value()->branch_push(branch, revision, false, false);
    auto answer = step(co_await std::move(pushing), "pushing branch head pointer");
    if (!answer) co_return R(Err(std::move(answer).error()));
    co_return R(std::move(answer).value());
}

}  // namespace drav_revision::branch::push
