// The notification calls: a subscription outlives its subscribe call, its events reaching that
// call's callback until the unsubscribe call ends it.
#include "call/repository_binding.h"
#include "drav_calls/call_defs.h"
#include "drav_revision/notification/notification.h"

namespace drav::notification {

namespace rt = drav_base::runtime;
using call::Repositories;
using call_delegation::CallInput;
using drav_revision::notification::NotificationError;
using drav_revision::repository::RepositoryRef;

namespace {

rt::Task<drav_base::Result<void, NotificationError>> subscribe_body(RepositoryRef repository,
                                                                    const DravNotificationSubscribeArgs &) {
  auto subscribing = drav_revision::notification::subscribe(std::move(repository));
  co_return co_await std::move(subscribing);
}

rt::Task<drav_base::Result<void, NotificationError>> unsubscribe_body(RepositoryRef repository,
                                                                      const DravNotificationUnsubscribeArgs &) {
  auto unsubscribing = drav_revision::notification::unsubscribe(std::move(repository));
  co_return co_await std::move(unsubscribing);
}

}  // namespace

rt::Task<std::uint32_t> subscribe_local(CallInput<DravNotificationSubscribeArgs> input) {
  drav_revision::notification::initialize();
  return call::repository_call_no_store<calls::NotificationSubscribeCall, Repositories>(std::move(input),
                                                                                     &subscribe_body);
}

rt::Task<std::uint32_t> unsubscribe_local(CallInput<DravNotificationUnsubscribeArgs> input) {
  return call::repository_call_no_store<calls::NotificationUnsubscribeCall, Repositories>(std::move(input),
                                                                                       &unsubscribe_body);
}

}  // namespace drav::notification
