/*
 * Adapts a transport StorageSession to the storage layer's session interface. Calls are forwarded
 * to the shared session_, and verify also translates its answer into the storage layer's type.
 * pipeline_session builds the adapter around a session made by StorageSession::pending, which
 * receives a function that asks the Connection for the named session.
 */
#include "drav_transport/pipeline_session.h"

#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/runtime.h"
#include "drav_transport/connection.h"

namespace drav_transport {

namespace rt = drav_base::runtime;

rt::Task<drav_storage::Status<drav_storage::ProtocolError>> PipelineSession::put(drav_base::Address address,
                                                                               drav_storage::Fragment fragment,
                                                                               drav_storage::SharedBytes payload) {
  // The task sits in a named local, so it lives in this coroutine's frame until the await is done.
  auto putting = session_->put(address, fragment, std::move(payload));
  co_return co_await std::move(putting);
}

rt::Task<drav_base::Result<std::pair<drav_storage::Fragment, drav_storage::SharedBytes>, drav_storage::ProtocolError>>
PipelineSession::get(drav_base::Address address) {
  auto getting = session_->get(address);
  co_return co_await std::move(getting);
}

rt::Task<drav_base::Result<std::pair<drav_storage::Fragment, drav_storage::SharedBytes>, drav_storage::ProtocolError>>
PipelineSession::get_priority(drav_base::Address address) {
  auto getting = session_->get_priority(address);
  co_return co_await std::move(getting);
}

rt::Task<drav_base::Result<drav_storage::VerifyAnswer, drav_storage::ProtocolError>> PipelineSession::verify(
    drav_base::Address address, bool heal) {
  auto verifying = session_->verify(address, heal);
  auto v = co_await std::move(verifying);
  if (!v) co_return drav_base::Err(std::move(v).error());
  drav_storage::VerifyAnswer answer;
  answer.corrupted = v.value().corrupted;
  // The number has three meanings: 0 is No, 1 is Yes, and another value, such as 2, becomes
  // NotSaid.
  answer.healed = v.value().healed == 0   ? drav_storage::VerifyAnswer::Healed::No
                  : v.value().healed == 1 ? drav_storage::VerifyAnswer::Healed::Yes
                                          : drav_storage::VerifyAnswer::Healed::NotSaid;
  co_return answer;
}

namespace {
// Takes the shared_ptr by value, so the coroutine frame keeps the session alive even if the
// PipelineSession is destroyed before the invalidation ends.
rt::Task<void> invalidate(std::shared_ptr<StorageSession> session) {
  auto invalidating = session->invalidate();
  co_await std::move(invalidating);
}
}  // namespace

// Returns at once: the invalidation runs as a detached task, so a caller cannot tell from here
// when it has finished.
void PipelineSession::reset() {
  auto task = rt::spawn(rt::ObservedTask<void>(invalidate(session_)));
  (void)task;
}

namespace {
// The by-value parameters live in the coroutine frame, which holds the connection until the open
// completes.
rt::Task<ProtocolResult<std::shared_ptr<StorageSession>>> open_pooled(std::shared_ptr<Connection> connection,
                                                                      drav_base::Context partition,
                                                                      std::string name) {
  auto opening = connection->session(partition, std::move(name));
  co_return co_await std::move(opening);
}
}  // namespace

std::shared_ptr<drav_storage::StorageSession> pipeline_session(std::shared_ptr<Connection> connection,
                                                               drav_base::Context partition, std::string name) {
  // The lambda is not mutable, so it passes copies of its captures and gives the same request each
  // time it is called.
  auto pending = StorageSession::pending([connection = std::move(connection), partition, name = std::move(name)] {
    return open_pooled(connection, partition, name);
  });
  return std::make_shared<PipelineSession>(std::move(pending));
}

}  // namespace drav_transport
