#pragma once
// The context of one call: the call's copy of the globals record and its event relay. It is
// made once per call, shared by every task that works for the call, and found through the
// task-local slot DRAV_CONTEXT.
#include "drav.h"
#include "drav_base/log/routing.h"
#include "drav_revision/interface/values.h"
#include "drav_revision/relay/event_dispatcher.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace drav_revision::interface {

class ExecutionContext final : public drav_base::log::CallLogSink {
 public:
  // The full constructor. An empty client id is replaced, in the options too, by a fresh
  // version-4 UUID text; the dispatcher takes the client id as its client text.
  ExecutionContext(Owned<drav_globals_t> options, relay::EventDispatcher dispatcher, std::string bytes,
                   bool branch_tracking_off);

  // The context of every C call.
  static std::shared_ptr<ExecutionContext> new_client(Owned<drav_globals_t> options,
                                                      relay::EventDispatcher dispatcher);

  // A context without a caller: zeroed options, events dropped.
  static std::shared_ptr<ExecutionContext> make_default();

  const drav_globals_t &options() const { return options_.get(); }
  std::string_view client_id_text() const { return string_view(options_->client_id); }
  const relay::EventDispatcher &dispatcher() const { return dispatcher_; }
  relay::EventDispatcher &dispatcher() { return dispatcher_; }
  bool branch_tracking_off() const { return branch_tracking_off_; }

  // Error log lines of the call are suppressed once set; never reset.
  bool errors_muted() const { return errors_muted_.load(std::memory_order_relaxed); }
  void mute_errors() { errors_muted_.store(true, std::memory_order_relaxed); }

  // Set once what the call changed stands on disk, or is recorded there so that the next call
  // to open the repository completes it (a commit whose finalization record is durable): a
  // failed write of what is left is then only logged, since reporting the call as failed would
  // send a caller to repeat a change that stands. Never reset.
  bool changes_recorded() const { return changes_recorded_.load(std::memory_order_acquire); }
  void mark_changes_recorded() { changes_recorded_.store(true, std::memory_order_release); }

  // What the log needs of the running call.
  std::string client_id() const override;
  void queue_log_event(drav_base::log::LogEvent event) override;

 private:
  struct DefaultTag {};
  ExecutionContext(DefaultTag);

  relay::EventDispatcher dispatcher_;
  Owned<drav_globals_t> options_;
  std::string bytes_;
  std::uint32_t flavour_ = 2;  // 2 for a call's context, 5 for the default one
  bool branch_tracking_off_ = false;
  std::atomic<bool> errors_muted_{false};
  std::atomic<bool> changes_recorded_{false};
};

// The context of the running call; stops the process outside any call.
std::shared_ptr<ExecutionContext> execution_context();

// The context of the running call, or null outside any call. Never fails.
std::shared_ptr<ExecutionContext> try_execution_context();

// The slot value for a context.
drav_base::runtime::ContextRef context_ref(std::shared_ptr<ExecutionContext> context);

// A fresh version-4 UUID as 36 lower-case characters with hyphens.
std::string new_uuid_v4_text();

// Stops the shared runtime (waiting at most 10 seconds for blocking work) and finalises the
// library's allocator.
void shutdown();

}  // namespace drav_revision::interface
