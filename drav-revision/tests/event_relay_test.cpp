// The relay of a call's events to its callback, the execution context, error events and the
// helpers operations send and log with.
#include "drav_base/runtime/runtime.h"
#include "drav_revision/interface/error_event.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_storage/limits/concurrency.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace rt = drav_base::runtime;
namespace iface = drav_revision::interface;
namespace kinds = drav_base::error;
using drav_revision::relay::EventDispatcher;

struct Seen {
  std::uint32_t kind;
  std::string text;
  std::int32_t code;
};

class Recorder {
 public:
  static void callback(const DravEvent *event, std::uint64_t user_data) {
    auto *self = reinterpret_cast<Recorder *>(user_data);
    Seen seen{event->kind, "", 0};
    if (event->kind == DRAV_EVENT_ERROR) {
      seen.text = std::string(event->data.error.message.ptr, event->data.error.message.len);
      seen.code = event->data.error.code;
    }
    if (event->kind == DRAV_EVENT_LOG) seen.text = std::string(event->data.log.message.ptr, event->data.log.message.len);
    std::lock_guard lock(self->mutex_);
    self->events_.push_back(seen);
    self->changed_.notify_all();
  }
  std::optional<drav_revision::event::EventCallback> box() {
    return drav_revision::event::convert_event_callback(reinterpret_cast<std::uint64_t>(this), &callback);
  }
  std::vector<std::uint32_t> kinds() {
    std::lock_guard lock(mutex_);
    std::vector<std::uint32_t> out;
    for (auto &e : events_) out.push_back(e.kind);
    return out;
  }
  std::vector<Seen> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool wait_for_count(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> events_;
};

TEST(EventDispatcher, AnotherLiveSenderHoldsBackTheEndOfEvents) {
  Recorder recorder;
  auto dispatcher = std::make_unique<EventDispatcher>(recorder.box());
  auto stream = std::make_unique<EventDispatcher>(dispatcher->sender());
  rt::block_on(dispatcher->complete(0));  // returns at once: another sender is alive
  dispatcher->send(iface::completion_event(9));  // after its completion: dropped
  stream->send(iface::error_event(3, "late but delivered"));
  ASSERT_TRUE(recorder.wait_for_count(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(recorder.kinds(), (std::vector<std::uint32_t>{DRAV_EVENT_COMPLETION, DRAV_EVENT_ERROR}));
  stream.reset();  // the last sender: now kind 5
  ASSERT_TRUE(recorder.wait_for_count(3));
  EXPECT_EQ(recorder.kinds().back(), DRAV_EVENT_END);
  rt::block_on(dispatcher->delivered());
}

// A call whose event stream outlives it (a subscription) still returns only once its own
// events, its completion included, reached the callback. The callback holds the call's first
// event back for a while: a complete() that returned on queueing would be seen returned by
// the time the completion is handed over.
TEST(EventDispatcher, CompleteWaitsForItsOwnEventsWhileAnotherSenderLives) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool returned = false;
    int completions = 0;
    int completions_after_return = 0;
    static void callback(const DravEvent *event, std::uint64_t user_data) {
      auto *self = reinterpret_cast<Gate *>(user_data);
      std::unique_lock lock(self->mutex);
      if (event->kind == DRAV_EVENT_LOG) {
        self->changed.wait_for(lock, std::chrono::seconds(1), [&] { return self->returned; });
      } else if (event->kind == DRAV_EVENT_COMPLETION) {
        ++self->completions;
        if (self->returned) ++self->completions_after_return;
      }
    }
  } gate;
  auto dispatcher = std::make_unique<EventDispatcher>(
      drav_revision::event::convert_event_callback(reinterpret_cast<std::uint64_t>(&gate), &Gate::callback));
  auto stream = std::make_unique<EventDispatcher>(dispatcher->sender());
  dispatcher->send(EventDispatcher::make_log(3, "the call's own line"));
  rt::block_on(dispatcher->complete(0));
  {
    std::lock_guard lock(gate.mutex);
    gate.returned = true;
    EXPECT_EQ(gate.completions, 1);
    EXPECT_EQ(gate.completions_after_return, 0);
  }
  gate.changed.notify_all();
  rt::block_on(stream->complete(0));  // the last sender: waits for the end of events
}

// Events queued while the callback is busy are handed over in order, and a discard while they
// are being handed over keeps the rest of them from the callback, as it keeps what is queued.
// The callback holds the first event until the others are queued, then holds the second until
// the discard is made.
TEST(EventDispatcher, ADiscardWhileQueuedEventsAreHandedOverStopsTheRest) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> seen;
    bool queued = false;
    bool discarded = false;
    static void callback(const DravEvent *event, std::uint64_t user_data) {
      auto *self = reinterpret_cast<Gate *>(user_data);
      if (event->kind != DRAV_EVENT_LOG) return;
      std::unique_lock lock(self->mutex);
      self->seen.emplace_back(event->data.log.message.ptr, event->data.log.message.len);
      self->changed.notify_all();
      if (self->seen.size() == 1) self->changed.wait_for(lock, std::chrono::seconds(10), [&] { return self->queued; });
      if (self->seen.size() == 2) {
        self->changed.wait_for(lock, std::chrono::seconds(10), [&] { return self->discarded; });
      }
    }
  } gate;
  auto dispatcher = std::make_unique<EventDispatcher>(
      drav_revision::event::convert_event_callback(reinterpret_cast<std::uint64_t>(&gate), &Gate::callback));
  auto wait_for_seen = [&](std::size_t count) {
    std::unique_lock lock(gate.mutex);
    return gate.changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate.seen.size() >= count; });
  };
  dispatcher->send(EventDispatcher::make_log(3, "first"));
  ASSERT_TRUE(wait_for_seen(1));
  for (const char *text : {"second", "third", "fourth"}) dispatcher->send(EventDispatcher::make_log(3, text));
  {
    std::lock_guard lock(gate.mutex);
    gate.queued = true;
  }
  gate.changed.notify_all();
  ASSERT_TRUE(wait_for_seen(2));
  dispatcher->discard();
  {
    std::lock_guard lock(gate.mutex);
    gate.discarded = true;
  }
  gate.changed.notify_all();
  rt::block_on(dispatcher->delivered());
  std::lock_guard lock(gate.mutex);
  EXPECT_EQ(gate.seen, (std::vector<std::string>{"first", "second"}));
}

// Events handed over together keep their order among those sent one at a time, and a group
// sent after this sender was completed is dropped whole.
TEST(EventDispatcher, EventsHandedOverTogetherKeepTheirOrder) {
  Recorder recorder;
  auto dispatcher = std::make_unique<EventDispatcher>(recorder.box());
  auto group = [](std::initializer_list<std::int32_t> codes) {
    std::vector<iface::Event> events;
    for (std::int32_t code : codes) events.push_back(iface::error_event(code, "e" + std::to_string(code)));
    return events;
  };
  dispatcher->send(iface::error_event(1, "e1"));
  dispatcher->send_all(group({2, 3, 4}));
  dispatcher->send_all({});
  dispatcher->send(iface::error_event(5, "e5"));
  dispatcher->send_all(group({6, 7}));
  rt::block_on(dispatcher->complete(0));
  dispatcher->send_all(group({8}));  // after the completion: dropped
  rt::block_on(dispatcher->delivered());
  std::vector<std::int32_t> codes;
  std::vector<std::uint32_t> rest;
  for (const auto &seen : recorder.events()) {
    if (seen.kind == DRAV_EVENT_ERROR) {
      EXPECT_EQ(seen.text, "e" + std::to_string(seen.code));
      codes.push_back(seen.code);
    } else {
      rest.push_back(seen.kind);
    }
  }
  EXPECT_EQ(codes, (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(rest, (std::vector<std::uint32_t>{DRAV_EVENT_COMPLETION, DRAV_EVENT_END}));
}

TEST(EventDispatcher, WithoutACallbackEverythingIsDroppedAndNothingWaits) {
  EventDispatcher dispatcher(drav_revision::event::convert_event_callback(42, nullptr));
  dispatcher.send(iface::error_event(1, "nobody hears this"));
  rt::block_on(dispatcher.complete(1));
}

TEST(ExecutionContext, IsReachableInsideItsScopeOnlyAndDefaultContextsDropEvents) {
  EXPECT_EQ(iface::try_execution_context(), nullptr);
  auto context = iface::ExecutionContext::make_default();
  auto inside = rt::block_on(rt::with_context(iface::context_ref(context), []() -> rt::Task<bool> {
    auto found = iface::try_execution_context();
    iface::send_event(iface::error_event(1, "dropped"));
    co_return found != nullptr && found->options().client_id.len == 0;
  }()));
  EXPECT_TRUE(inside);
  EXPECT_EQ(iface::try_execution_context(), nullptr);
}

// A value of another type in the slot is never taken for a context: the lookup that may fail
// finds none, and the one that must not fail stops the process. Sending outside a call stops
// it too.
TEST(ExecutionContext, AnotherTypeInTheSlotIsNoContext) {
  auto other = rt::ContextRef::of(std::make_shared<int>(7));
  auto found = rt::block_on(rt::with_context(other, []() -> rt::Task<bool> {
    co_return iface::try_execution_context() == nullptr;
  }()));
  EXPECT_TRUE(found);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(rt::block_on(rt::with_context(other, []() -> rt::Task<void> {
                 (void)iface::execution_context();
                 co_return;
               }())),
               "ExecutionContext not set on DRAV_CONTEXT");
  EXPECT_DEATH(iface::send_event(iface::completion_event(0)), "outside a call");
}

// The first context of a process raises the soft limit; later ones leave it alone. Checked in
// a child process, whose first context this is.
TEST(ExecutionContext, TheFirstContextRaisesTheOpenFileLimitOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(10);
        const rlim_t hard = limit.rlim_max;
        limit.rlim_cur = std::min<rlim_t>(256, hard);
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(11);
        auto first = iface::ExecutionContext::make_default();
        getrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_cur != std::min<rlim_t>(hard, 131072)) std::_Exit(12);
        limit.rlim_cur = std::min<rlim_t>(256, hard);
        setrlimit(RLIMIT_NOFILE, &limit);
        auto second = iface::ExecutionContext::make_default();
        getrlimit(RLIMIT_NOFILE, &limit);
        std::_Exit(limit.rlim_cur == std::min<rlim_t>(256, hard) ? 0 : 13);
      },
      ::testing::ExitedWithCode(0), "");
}

// A call's limits become the storage layer's settings, which it reads when it first builds
// its limiters; checked in a child process, where no limiter exists yet.
TEST(ExecutionContext, RecordsTheCallsLimitsForTheStorageLayer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        drav_globals_t first{};
        first.file_parallel_limit = 99;
        auto a = iface::ExecutionContext::new_client(iface::Owned<drav_globals_t>(first), EventDispatcher());
        drav_globals_t second{};  // the last context wins
        second.file_parallel_limit = 3;
        second.compress_task_limit = 2;
        auto b = iface::ExecutionContext::new_client(iface::Owned<drav_globals_t>(second), EventDispatcher());
        namespace limits = drav_storage::concurrency;
        if (limits::file_count_limiter().available_permits() != 3) std::_Exit(1);
        auto compress = limits::compress_limiter();
        std::_Exit(compress && compress->available_permits() == 2 ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

// A blob's entries become kind 3 events in stored order; entries without an event are
// skipped, never an error.
TEST(MetadataEvent, BlobEntriesAreSentInOrderSkippingWhatHasNoEvent) {
  const std::uint8_t name[] = {'n', 'a', 'm', 'e'};
  const std::uint8_t blob_key[] = {'b', 'l', 'o', 'b'};
  const std::uint8_t bad_key[] = {0xff, 'k'};
  const std::uint8_t text[] = {'m', 'a', 'i', 'n'};
  const std::uint8_t count[] = {5, 0, 0, 0, 0, 0, 0, 0};
  const std::uint8_t short_hash[] = {1, 2, 3};
  const std::uint8_t flag[] = {1};
  const iface::MetadataEntryView entries[] = {
      {name, text, 6},          // string
      {blob_key, text, 255},    // binary: no event
      {bad_key, text, 6},       // key not UTF-8: skipped
      {name, short_hash, 4},    // hash of the wrong length: skipped
      {blob_key, text, 0},      // stored type 0: no event
      {blob_key, count, 9},     // unknown type: no event
      {name, count, 5},         // u64
      {blob_key, flag, 2},      // bool
  };
  struct Kept {
    std::string key;
    std::uint32_t type;
  };
  static std::mutex mutex;
  static std::vector<Kept> kept;
  auto run = [&](auto send) {
    kept.clear();
    auto callback = [](const DravEvent *event, std::uint64_t) {
      if (event->kind != DRAV_EVENT_METADATA) return;
      std::lock_guard lock(mutex);
      kept.push_back({std::string(event->data.metadata.key.ptr, event->data.metadata.key.len),
                      event->data.metadata.value_type});
    };
    auto context = iface::ExecutionContext::new_client(
        iface::Owned<drav_globals_t>(drav_globals_t{}),
        EventDispatcher(drav_revision::event::convert_event_callback(0, callback)));
    rt::block_on(rt::with_context(iface::context_ref(context), [](auto context, auto send) -> rt::Task<void> {
      send();
      co_await context->dispatcher().complete(0);
    }(context, send)));
    std::vector<std::string> out;
    std::lock_guard lock(mutex);
    for (auto &k : kept) out.push_back(k.key + ":" + std::to_string(k.type));
    return out;
  };
  EXPECT_EQ(run([&] { iface::send_metadata(entries); }),
            (std::vector<std::string>{"name:6", "name:5", "blob:1"}));
  EXPECT_EQ(run([&] { iface::send_metadata_keyed(entries, "blob"); }), (std::vector<std::string>{"blob:1"}));
  EXPECT_TRUE(run([&] { iface::send_metadata_keyed(entries, "absent"); }).empty());
}

// Metadata entries as kind 3 events.
TEST(MetadataEvent, ValuesLandAtOffset32ByType) {
  const std::uint8_t one[] = {1};
  auto boolean = iface::metadata_event("flag", one, 2);
  ASSERT_TRUE(boolean.ok());
  const DravEvent &b = boolean.value().record();
  EXPECT_EQ(b.kind, DRAV_EVENT_METADATA);
  EXPECT_EQ(b.data.metadata.value_type, DRAV_METADATA_VALUE_BOOL);
  EXPECT_EQ(reinterpret_cast<const std::uint8_t *>(&b)[32], 1);
  EXPECT_EQ(std::string(b.data.metadata.key.ptr, b.data.metadata.key.len), "flag");

  const std::uint8_t number[] = {0x2a, 0, 0, 0, 0, 0, 0, 0};
  auto u64 = iface::metadata_event("n", number, 5);
  ASSERT_TRUE(u64.ok());
  EXPECT_EQ(u64.value().record().data.metadata.value.u64, 42u);

  const std::uint8_t bad_text[] = {'a', 0xff};
  auto text = iface::metadata_event("t", bad_text, 6);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value().record().data.metadata.value_type, DRAV_METADATA_VALUE_STRING);
  EXPECT_EQ(text.value().record().data.metadata.value.string.ptr, nullptr);

  const std::uint8_t good_text[] = {'o', 'k'};
  auto ok = iface::metadata_event("t", good_text, 6);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(std::string(ok.value().record().data.metadata.value.string.ptr, 2), "ok");
}

TEST(MetadataEvent, UnknownTypesAndWrongLengthsFail) {
  const std::uint8_t bytes[16] = {};
  auto unknown = iface::metadata_event("k", bytes, 9);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().inner(), "metadata type mismatch");
  EXPECT_FALSE(iface::metadata_event("k", std::span<const std::uint8_t>(bytes, 16), 1).ok());  // address is 48
  EXPECT_TRUE(iface::metadata_event("k", std::span<const std::uint8_t>(bytes, 16), 0).ok());   // context
}

// Error codes from the one table, per error set.
using CreateError = drav_error_set::ErrorSet<kinds::BranchAlreadyExists, kinds::InvalidPath>;
using InfoError = drav_error_set::ErrorSet<kinds::NotFound, kinds::FileNotFound>;
// A set whose table lists no code.
using DiffError = drav_error_set::ErrorSet<kinds::InvalidPath, kinds::RevisionNotFound, kinds::FileNotFound>;

}  // namespace

// Branch create's set gives both its kinds their codes; branch info's only NotFound.
template <>
struct drav_revision::interface::ErrorSetCodes<CreateError>
    : drav_revision::interface::CodesFor<drav_base::error::BranchAlreadyExists, drav_base::error::InvalidPath> {};
template <>
struct drav_revision::interface::ErrorSetCodes<InfoError> : drav_revision::interface::CodesFor<drav_base::error::NotFound> {};

namespace {

TEST(ErrorEvent, CodesFollowTheTableAndTheSetsOwnChoice) {
  EXPECT_EQ(iface::error_code_of(CreateError(kinds::BranchAlreadyExists{"main"})), 102);
  EXPECT_EQ(iface::error_code_of(CreateError(kinds::InvalidPath{"x"})), 1);
  EXPECT_EQ(iface::error_code_of(CreateError::internal("boom")), -1);
  EXPECT_EQ(iface::error_code_of(InfoError(kinds::NotFound{})), 101);
  EXPECT_EQ(iface::error_code_of(InfoError(kinds::FileNotFound{"a"})), -1);
  // Kinds that have a code in the one table give -1 in a set whose table lists none.
  EXPECT_EQ(iface::error_code_of(DiffError(kinds::InvalidPath{"x"})), -1);
  EXPECT_EQ(iface::error_code_of(DiffError(kinds::RevisionNotFound{"r"})), -1);
  EXPECT_EQ(iface::error_code_of(DiffError(kinds::FileNotFound{"f"})), -1);

  DravErrorEventData data = iface::error_event_data(CreateError(kinds::BranchAlreadyExists{"main"}));
  EXPECT_EQ(data.code, 102);
  EXPECT_EQ(std::string(iface::string_view(data.message)), "Branch main already exists, use switch instead");
  iface::string_release(data.message);
}

TEST(ErrorEvent, DispatcherSendsTheSetsCodeAndText) {
  Recorder recorder;
  EventDispatcher dispatcher(recorder.box());
  dispatcher.send_error(CreateError(kinds::InvalidPath{"../x"}));
  rt::block_on(dispatcher.complete(1));
  auto events = recorder.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].code, 1);
  EXPECT_EQ(events[0].text, "invalid path: ../x");
  EXPECT_EQ(events[2].kind, DRAV_EVENT_END);
}

// Runs `body` inside a call context whose log lines reach the recorder.
template <class Body>
void run_in_call(Recorder &recorder, Body body) {
  drav_base::log::set_current_call_hook(
      []() -> std::shared_ptr<drav_base::log::CallLogSink> { return iface::try_execution_context(); });
  drav_base::log::set_log_callback([](std::uint32_t level, const char *t, std::size_t tl, const char *m, std::size_t ml) {
    drav_base::log::route_log_message(level, t, tl, m, ml);
  });
  drav_base::log::set_log_level(drav_base::log::DravLogLevel::Debug);
  auto context = iface::ExecutionContext::new_client(iface::Owned<drav_globals_t>(drav_globals_t{}),
                                                     EventDispatcher(recorder.box()));
  rt::block_on(rt::with_context(iface::context_ref(context), [](auto context, Body body) -> rt::Task<void> {
    body(*context);
    co_await context->dispatcher().complete(0);
  }(context, body)));
}

TEST(ErrorLogging, MapErrLogsBothErrorsUnlessMuted) {
  Recorder loud;
  run_in_call(loud, [](iface::ExecutionContext &) {
    drav_base::Result<int, CreateError> failed(drav_base::Err{CreateError(kinds::InvalidPath{"p"})});
    auto mapped = iface::emit_map_err(std::move(failed), CreateError::internal("reading branch"));
    EXPECT_FALSE(mapped.ok());
    EXPECT_EQ(mapped.error().inner(), "reading branch");
  });
  bool logged = false;
  for (auto &e : loud.events()) {
    if (e.kind == DRAV_EVENT_LOG && e.text.rfind("reading branch: invalid path: p | ", 0) == 0) logged = true;
  }
  EXPECT_TRUE(logged);

  Recorder muted;
  run_in_call(muted, [](iface::ExecutionContext &context) {
    context.mute_errors();
    (void)iface::emit(CreateError::internal("quiet"));
    drav_base::Result<void, CreateError> failed(drav_base::Err{CreateError::internal("x")});
    EXPECT_FALSE(iface::emit_map_err(std::move(failed), CreateError::internal("y")).ok());
  });
  for (auto &e : muted.events()) EXPECT_NE(e.kind, DRAV_EVENT_LOG) << e.text;
}

// Kind 178 carries a snapshot of the record: its counters in order, then the flag.
TEST(ProgressReporter, SendsTheRecordPeriodicallyUntilDestroyed) {
  Recorder recorder;
  auto record = std::make_shared<iface::ProgressRecord>();
  record->counters[3] = 7;
  record->counters[7] = 4096;
  record->flag = true;
  drav_globals_t globals{};
  auto context = iface::ExecutionContext::new_client(iface::Owned<drav_globals_t>(globals), EventDispatcher(recorder.box()));
  rt::block_on(rt::with_context(iface::context_ref(context), [](auto context, auto record) -> rt::Task<void> {
    {
      iface::ProgressReporter reporter(record, std::chrono::milliseconds(5));
      co_await rt::sleep_for(std::chrono::milliseconds(60));
    }
    co_await context->dispatcher().complete(0);
  }(context, record)));
  auto kinds = recorder.kinds();
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds.front(), DRAV_EVENT_PROGRESS);
  EXPECT_EQ(kinds[kinds.size() - 2], DRAV_EVENT_COMPLETION);
  EXPECT_EQ(kinds.back(), DRAV_EVENT_END);

  const DravRevisionSyncProgressEventData snapshot = iface::progress_snapshot(*record);
  EXPECT_EQ(snapshot.files_written, 0u);
  EXPECT_EQ(snapshot.deletes_total, 7u);
  EXPECT_EQ(snapshot.bytes_total, 4096u);
  EXPECT_EQ(snapshot.discovery_complete, 1u);
  // In the event, the record starts at offset 8: the fourth counter at 32, the flag at 72.
  auto event = iface::Event::make(DRAV_EVENT_PROGRESS, snapshot);
  const auto *bytes = reinterpret_cast<const std::uint8_t *>(&event.record());
  std::uint64_t fourth;
  std::memcpy(&fourth, bytes + 32, 8);
  EXPECT_EQ(fourth, 7u);
  EXPECT_EQ(bytes[72], 1u);
}

}  // namespace
