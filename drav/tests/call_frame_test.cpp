// The life of one call through delegation, dispatch and the no-repository wrapper, observed
// with a test-only call whose operation sends events and fails on request.
#include "event_recorder.h"
#include "lib/shutdown.h"
#include "log/configure.h"
#include "probe_call.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <cctype>
#include <set>
#include <string>
#include <thread>

namespace {

using drav::call_delegation::run_asynchronously;
using drav::call_delegation::run_synchronously;
using probe::ProbeCall;

// The result borrows the characters of `s`, as pointer and length, so the std::string has to
// outlive every use of the DravString. A temporary would leave the pointer dangling at the end of
// the statement.
DravString text(const std::string &s) { return DravString{s.data(), s.size()}; }

// The id lives in one thread-local string, so the record stays usable only until the next
// make_globals on the same thread, which replaces that text. A test needing two ids must finish
// with the first record before making the second. The default argument gives length 0, the case
// where a call makes up its own id.
drav_globals_t make_globals(const std::string &client_id = "") {
  drav_globals_t globals{};
  static thread_local std::string storage;
  storage = client_id;
  globals.client_id = text(storage);
  return globals;
}

ProbeArgs make_args(const std::string &label, std::uint32_t events, bool fail) {
  ProbeArgs args{};
  static thread_local std::string storage;
  storage = label;
  args.label = text(storage);
  args.events = events;
  args.fail = fail ? 1 : 0;
  return args;
}

class CallFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    // A value inherited from the shell would send the calls down the service path, where the probe
    // operation does not run.
    unsetenv("DRAV_USE_SERVICE");
    // The probe reports what it saw through one shared pointer. Only one call at a time may write
    // to seen_, so tests with concurrent calls set the pointer to null first, and seen_ is read
    // after the call has ended.
    probe::observation() = &seen_;
  }
  // seen_ dies with the fixture, so the pointer must not outlast the test.
  void TearDown() override { probe::observation() = nullptr; }
  probe::Observation seen_;
};

TEST_F(CallFrame, BlockingCallDeliversEventsInOrderOnLibraryThreadsThenCompletionAndEnd) {
  EventRecorder recorder;
  recorder.set_slow(true);  // a slow callback shows whether delivery ever overlaps or reorders
  drav_globals_t globals = make_globals();
  ProbeArgs args = make_args("ordered", 50, false);

  const uint32_t status = run_synchronously<ProbeCall>(&globals, &args, recorder.user_data(), &EventRecorder::callback);

  // Returned only after kind 5: it is already recorded, with nothing after it.
  EXPECT_EQ(status, 0u);
  auto events = recorder.events();
  // 50 probe events, the completion and the end make 52. It is a lower bound because log events
  // may be mixed in, and it keeps the size() - 2 index below valid.
  ASSERT_GE(events.size(), 52u);
  EXPECT_EQ(events.back().kind, DRAV_EVENT_END);
  EXPECT_EQ(events[events.size() - 2].kind, DRAV_EVENT_COMPLETION);
  EXPECT_EQ(events[events.size() - 2].number, 0u);
  std::uint32_t next = 0;
  for (auto &e : events) {
    EXPECT_NE(e.thread, std::this_thread::get_id()) << "a callback ran on the calling thread";
    if (e.kind == probe::probe_event_kind) {
      // The operation numbers its events from 0, so comparing with a running counter catches loss,
      // repetition and reordering at once. The check after the loop then catches events missing
      // from the tail.
      EXPECT_EQ(e.number, next++);
      EXPECT_EQ(e.text, "ordered");
    }
  }
  EXPECT_EQ(next, 50u);
  EXPECT_FALSE(recorder.overlapped());
}

TEST_F(CallFrame, FailureGivesErrorEventStatusOneAndEndLast) {
  EventRecorder recorder;
  drav_globals_t globals = make_globals();
  ProbeArgs args = make_args("failing", 2, true);

  EXPECT_EQ(run_synchronously<ProbeCall>(&globals, &args, recorder.user_data(), &EventRecorder::callback), 1u);

  // Both events sent before the failure still arrive, and the error comes before the completion.
  // Logs are left out so that an extra log line cannot break the exact comparison.
  EXPECT_EQ(recorder.kinds_without_logs(),
            (std::vector<std::uint32_t>{probe::probe_event_kind, probe::probe_event_kind, DRAV_EVENT_ERROR,
                                        DRAV_EVENT_COMPLETION, DRAV_EVENT_END}));
  auto events = recorder.events();
  for (auto &e : events) {
    if (e.kind == DRAV_EVENT_ERROR) {
      EXPECT_EQ(e.code, 7);
      EXPECT_EQ(e.text, "probe failed as asked");
    }
    if (e.kind == DRAV_EVENT_COMPLETION) {
      EXPECT_EQ(e.number, 1u);
    }
  }
}

// An exception out of an operation is a fault, not an answer: the call still reports an error
// and completes, so its caller sees status 1 and the end of events.
TEST_F(CallFrame, ExceptionFromTheOperationBecomesAnInternalError) {
  EventRecorder recorder;
  drav_globals_t globals = make_globals();
  ProbeArgs args = make_args("throwing", 1, false);
  // make_args can only ask for an ordinary failure, so the throwing mode is set by hand.
  args.fail = 2;
  EXPECT_EQ(run_synchronously<ProbeCall>(&globals, &args, recorder.user_data(), &EventRecorder::callback), 1u);
  EXPECT_EQ(recorder.kinds_without_logs(), (std::vector<std::uint32_t>{probe::probe_event_kind, DRAV_EVENT_ERROR,
                                                                       DRAV_EVENT_COMPLETION, DRAV_EVENT_END}));
  for (auto &e : recorder.events()) {
    if (e.kind != DRAV_EVENT_ERROR) continue;
    // An exception is reported with code -1 and its message behind "internal error: ", while the
    // ordinary failure in the test above arrives with the code 7 and the bare text.
    EXPECT_EQ(e.code, -1);
    EXPECT_EQ(e.text, "internal error: probe threw as asked");
  }
}

TEST_F(CallFrame, NullCallbackStillRunsAndReturnsItsStatus) {
  drav_globals_t globals = make_globals();
  ProbeArgs ok = make_args("quiet", 3, false);
  ProbeArgs bad = make_args("quiet", 3, true);
  // With no callback the return value is the only answer the caller gets. The label in seen_
  // proves that the operation ran and was not skipped for lack of a listener.
  EXPECT_EQ(run_synchronously<ProbeCall>(&globals, &ok, 0, nullptr), 0u);
  EXPECT_EQ(seen_.label, "quiet");
  EXPECT_EQ(run_synchronously<ProbeCall>(&globals, &bad, 0, nullptr), 1u);
}

TEST_F(CallFrame, EmptyClientIdGetsAFreshUuidPerCallAndAGivenOneIsKept) {
  // Lower-case hex with hyphens at 8, 13, 18 and 23, version 4, RFC 4122 variant.
  auto is_uuid = [](const std::string &id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
      const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
      // The comparison rejects both mistakes: a hyphen where a digit belongs, and a digit at 8,
      // 13, 18 or 23.
      if (hyphen != (id[i] == '-')) return false;
      if (!hyphen && !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
      if (std::isupper(static_cast<unsigned char>(id[i]))) return false;
    }
    // Character 14 is the first after the second hyphen and holds the version. Character 19
    // follows the third hyphen; its top two bits are the variant 10, which leaves the digits 8, 9,
    // a and b.
    return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
  };
  drav_globals_t globals = make_globals();
  ProbeArgs args = make_args("ids", 0, false);
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(run_synchronously<ProbeCall>(&globals, &args, 0, nullptr), 0u);
    EXPECT_TRUE(is_uuid(seen_.client_id)) << seen_.client_id;
    ids.insert(seen_.client_id);
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(globals.client_id.len, 0u) << "the caller's record must not change";

  drav_globals_t named = make_globals("linux-player-7");
  ASSERT_EQ(run_synchronously<ProbeCall>(&named, &args, 0, nullptr), 0u);
  EXPECT_EQ(seen_.client_id, "linux-player-7");
  EXPECT_TRUE(seen_.had_context);
}

// The caller frees and overwrites everything right after the `_async` export returns; the call
// still sees what was passed (AddressSanitizer reports any read of the freed records).
TEST_F(CallFrame, CallerMayFreeItsRecordsAsSoonAsTheAsyncFormReturns) {
  EventRecorder recorder;
  {
    // Every piece the record points to is a heap allocation of its own, so a pointer kept by the
    // call would refer to freed memory once the block ends, not to a stack slot that happens to
    // survive.
    auto label = std::make_unique<std::string>("kept-after-free");
    auto path = std::make_unique<std::string>("some/path.txt");
    auto client = std::make_unique<std::string>("client-x");
    auto paths = std::make_unique<DravString[]>(1);
    paths[0] = text(*path);
    auto globals = std::make_unique<drav_globals_t>();
    globals->client_id = text(*client);
    auto args = std::make_unique<ProbeArgs>();
    args->label = text(*label);
    args->paths = DravStringArray{paths.get(), 1};
    args->events = 1;

    run_asynchronously<ProbeCall>(globals.get(), args.get(), recorder.user_data(), &EventRecorder::callback);

    // The overwriting catches a shallow copy without AddressSanitizer too: a call still holding
    // these pointers would report a label of X characters.
    std::fill(label->begin(), label->end(), 'X');
    std::fill(path->begin(), path->end(), 'Y');
    std::memset(args.get(), 0xAB, sizeof(ProbeArgs));
  }  // every caller allocation is freed here
  // The call may still be running when the block ends. seen_ and the recorded events are complete
  // only after the end event.
  ASSERT_TRUE(recorder.wait_for_end());
  EXPECT_EQ(seen_.label, "kept-after-free");
  EXPECT_EQ(seen_.first_path, "some/path.txt");
  EXPECT_EQ(seen_.client_id, "client-x");
  auto events = recorder.events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].text, "kept-after-free");
  EXPECT_EQ(events.back().kind, DRAV_EVENT_END);
}

TEST_F(CallFrame, ArgumentCopiesTreatNullArraysAsEmptyAndKeepEmbeddedZeroBytes) {
  // The length is passed because building from the literal alone would stop at the zero byte and
  // give "a".
  const std::string with_zero("a\0b", 3);
  ProbeArgs args{};
  args.label = DravString{with_zero.data(), with_zero.size()};
  // A count of 5 without a pointer must become length 0 in the copy, or a loop over the copy would
  // read through null.
  args.paths = DravStringArray{nullptr, 5};
  args.token = DravString{nullptr, 0};
  drav_revision::interface::Owned<ProbeArgs> copy(args);
  EXPECT_EQ(copy->paths.ptr, nullptr);
  EXPECT_EQ(copy->paths.len, 0u);
  ASSERT_EQ(copy->label.len, 3u);
  EXPECT_EQ(std::string(copy->label.ptr, 3), with_zero);
  // The copy carries a terminator just past its length, so ptr[3] is readable although len is 3. A
  // null string likewise becomes a non-null pointer to an empty, terminated one.
  EXPECT_EQ(copy->label.ptr[3], '\0');
  ASSERT_NE(copy->token.ptr, nullptr);
  EXPECT_EQ(copy->token.ptr[0], '\0');
}

// A callback may start `_async` calls; their events go to their own callback. A blocking call
// from a callback cannot wait there: it fails with an error event naming the misuse.
EventRecorder *nested_recorder = nullptr;
EventRecorder *refused_recorder = nullptr;
// 99 is neither success nor failure, so a callback that never got as far as the blocking call
// cannot pass for one that was refused.
std::atomic<std::uint32_t> nested_blocking_status{99};

// Runs inside the outer call's callback. The kind check limits it to the probe event, of which the
// outer call sends one, so the nested calls start once. The label is a local string that is gone
// on return; the `_async` form has copied it by then.
void start_nested_calls(const DravEvent &event) {
  if (event.kind != probe::probe_event_kind) return;
  drav_globals_t globals{};
  ProbeArgs args{};
  std::string label = "nested";
  args.label = DravString{label.data(), label.size()};
  args.events = 1;
  run_asynchronously<ProbeCall>(&globals, &args, nested_recorder->user_data(), &EventRecorder::callback);
  nested_blocking_status =
      run_synchronously<ProbeCall>(&globals, &args, refused_recorder->user_data(), &EventRecorder::callback);
}

TEST_F(CallFrame, CallbacksMayStartAsyncCallsButNotBlockingOnes) {
  probe::observation() = nullptr;  // two calls run at once here
  EventRecorder outer;
  EventRecorder nested;
  EventRecorder refused;
  nested_recorder = &nested;
  refused_recorder = &refused;
  outer.set_on_event(&start_nested_calls);
  drav_globals_t globals = make_globals();
  ProbeArgs args = make_args("outer", 1, false);

  EXPECT_EQ(run_synchronously<ProbeCall>(&globals, &args, outer.user_data(), &EventRecorder::callback), 0u);
  // The nested call is independent of the outer one and may outlive it. Its recorder is a local of
  // this test, so the end has to be awaited before leaving.
  ASSERT_TRUE(nested.wait_for_end());
  EXPECT_EQ(nested_blocking_status.load(), 1u);
  ASSERT_TRUE(refused.wait_for_end());
  EXPECT_EQ(refused.kinds_without_logs(),
            (std::vector<std::uint32_t>{DRAV_EVENT_ERROR, DRAV_EVENT_COMPLETION, DRAV_EVENT_END}));
  for (auto &e : refused.events()) {
    if (e.kind == DRAV_EVENT_ERROR) {
      EXPECT_NE(e.text.find("cannot run on a library thread"), std::string::npos);
    }
  }
  auto kinds = nested.kinds_without_logs();
  EXPECT_EQ(kinds, (std::vector<std::uint32_t>{probe::probe_event_kind, DRAV_EVENT_COMPLETION, DRAV_EVENT_END}));
}

TEST_F(CallFrame, CallsFromManyThreadsRunSideBySide) {
  probe::observation() = nullptr;
  constexpr int threads = 8;
  std::vector<std::thread> callers;
  std::vector<std::unique_ptr<EventRecorder>> recorders;
  std::vector<std::uint32_t> statuses(threads, 99);
  // All recorders exist before the first thread starts, so no push_back moves the vector while
  // callers index it.
  for (int i = 0; i < threads; ++i) recorders.push_back(std::make_unique<EventRecorder>());
  for (int i = 0; i < threads; ++i) {
    // `i` is captured by value; by reference, a thread could see the loop's later values and use
    // another caller's slot.
    callers.emplace_back([&, i] {
      drav_globals_t globals{};
      ProbeArgs args{};
      std::string label = "caller-" + std::to_string(i);
      args.label = DravString{label.data(), label.size()};
      args.events = 20;
      // Odd callers fail and even ones succeed, so a status handed to the wrong caller is likely
      // to show. With i = 3 the expected status is 3 % 2 = 1.
      args.fail = (i % 2);
      statuses[i] = run_synchronously<ProbeCall>(&globals, &args, recorders[i]->user_data(), &EventRecorder::callback);
    });
  }
  for (auto &t : callers) t.join();
  for (int i = 0; i < threads; ++i) {
    EXPECT_EQ(statuses[i], static_cast<std::uint32_t>(i % 2));
    auto events = recorders[i]->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, DRAV_EVENT_END);
    for (auto &e : events) {
      if (e.kind == probe::probe_event_kind) {
        EXPECT_EQ(e.text, "caller-" + std::to_string(i));
      }
    }
  }
}

struct ServiceCase {
  const char *value;
  bool service;
};
// Without this, GoogleTest would print a failing parameter as raw bytes.
void PrintTo(const ServiceCase &c, std::ostream *out) { *out << '"' << c.value << '"'; }

class ServiceMode : public CallFrame, public ::testing::WithParamInterface<ServiceCase> {};

TEST_P(ServiceMode, SelectsThePathByTheVariable) {
  setenv("DRAV_USE_SERVICE", GetParam().value, 1);
  EventRecorder recorder;
  drav_globals_t globals = make_globals();
  ProbeArgs args = make_args("service", 1, false);
  const uint32_t status = run_synchronously<ProbeCall>(&globals, &args, recorder.user_data(), &EventRecorder::callback);
  // Cleared before the first assertion, since a failed ASSERT returns at once and would otherwise
  // leave the variable set.
  unsetenv("DRAV_USE_SERVICE");

  auto events = recorder.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, DRAV_EVENT_END) << "the blocking form returns after the end of events";
  if (GetParam().service) {
    EXPECT_EQ(status, 1u);
    // Logs are compared here as well, as the log event is part of the service path's answer. There
    // is no completion event, so the status 1 comes from the return value alone.
    ASSERT_EQ(recorder.kinds(), (std::vector<std::uint32_t>{DRAV_EVENT_LOG, DRAV_EVENT_ERROR, DRAV_EVENT_END}));
    EXPECT_EQ(events[0].number, 5u);
    EXPECT_EQ(events[0].text, "Failed to send command to Drav service because: OS doesn't support IPC");
    EXPECT_EQ(events[1].code, -1);
    EXPECT_EQ(events[1].text, "OS doesn't support IPC");
  } else {
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(recorder.kinds_without_logs(),
              (std::vector<std::uint32_t>{probe::probe_event_kind, DRAV_EVENT_COMPLETION, DRAV_EVENT_END}));
  }
}

// A variable that is set but empty counts as not set; the text otherwise does not matter, as
// "anything" selects the service just as "1" does.
INSTANTIATE_TEST_SUITE_P(Variable, ServiceMode,
                         ::testing::Values(ServiceCase{"", false}, ServiceCase{"1", true},
                                           ServiceCase{"anything", true}));

// A callback runs on a thread of the runtime, which cannot stop the runtime it runs on: the
// shutdown returns 0 there and leaves the runtime running, so the call still ends normally.
std::atomic<std::uint32_t> shutdown_in_callback_status{99};

void shut_down_from_callback(const DravEvent &event) {
  if (event.kind == probe::probe_event_kind) shutdown_in_callback_status = drav_shutdown();
}

TEST_F(CallFrame, ShutdownFromInsideACallbackLeavesTheCallRunning) {
  EventRecorder recorder;
  recorder.set_on_event(&shut_down_from_callback);
  drav_globals_t globals = make_globals();
  // With two events, the second shows that delivery goes on after the first callback has tried to
  // shut down.
  ProbeArgs args = make_args("shutdown-inside", 2, false);
  EXPECT_EQ(run_synchronously<ProbeCall>(&globals, &args, recorder.user_data(), &EventRecorder::callback), 0u);
  EXPECT_EQ(shutdown_in_callback_status.load(), 0u);
  EXPECT_EQ(recorder.kinds_without_logs(), (std::vector<std::uint32_t>{probe::probe_event_kind, probe::probe_event_kind,
                                                                       DRAV_EVENT_COMPLETION, DRAV_EVENT_END}));
  EventRecorder next;
  EXPECT_EQ(run_synchronously<ProbeCall>(&globals, &args, next.user_data(), &EventRecorder::callback), 0u);
  EXPECT_EQ(next.kinds_without_logs().back(), DRAV_EVENT_END);
}

TEST_F(CallFrame, CallsAfterShutdownRunOnANewRuntime) {
  drav_globals_t globals = make_globals();
  ProbeArgs args = make_args("before", 1, false);
  ASSERT_EQ(run_synchronously<ProbeCall>(&globals, &args, 0, nullptr), 0u);
  EXPECT_EQ(drav_shutdown(), 0u);
  // Shutting down again with nothing started in between is harmless and also returns 0.
  EXPECT_EQ(drav_shutdown(), 0u);

  EventRecorder recorder;
  ProbeArgs after = make_args("after", 2, false);
  EXPECT_EQ(run_synchronously<ProbeCall>(&globals, &after, recorder.user_data(), &EventRecorder::callback), 0u);
  EXPECT_EQ(seen_.label, "after");
  EXPECT_EQ(recorder.kinds_without_logs(), (std::vector<std::uint32_t>{probe::probe_event_kind, probe::probe_event_kind,
                                                                       DRAV_EVENT_COMPLETION, DRAV_EVENT_END}));
  EXPECT_EQ(drav_shutdown(), 0u);
}

// A call that cannot finish before the library shuts down is dropped with the runtime: its
// caller still receives what it had sent, then an error saying why, a failed completion and
// the end of events, all before the shutdown returns. A call that had ended keeps its own end.
TEST_F(CallFrame, ShutdownReportsTheEndOfACallItDrops) {
  EventRecorder stuck;
  EventRecorder finished;
  drav_globals_t globals = make_globals();
  ProbeArgs never = make_args("never", 2, false);
  never.fail = 3;
  run_asynchronously<ProbeCall>(&globals, &never, stuck.user_data(), &EventRecorder::callback);
  // Rewrites the label behind `never`, which is fine only because the `_async` form above has
  // already copied it.
  ProbeArgs quick = make_args("quick", 1, false);
  ASSERT_EQ(run_synchronously<ProbeCall>(&globals, &quick, finished.user_data(), &EventRecorder::callback), 0u);

  drav::shutdown(std::chrono::milliseconds(200));

  // ended() is asked without waiting: the last events must have been delivered by the time
  // shutdown returns.
  ASSERT_TRUE(stuck.ended());
  EXPECT_EQ(stuck.kinds_without_logs(),
            (std::vector<std::uint32_t>{probe::probe_event_kind, probe::probe_event_kind, DRAV_EVENT_ERROR,
                                        DRAV_EVENT_COMPLETION, DRAV_EVENT_END}));
  for (const auto &e : stuck.events()) {
    if (e.kind == DRAV_EVENT_ERROR) {
      EXPECT_EQ(e.text, drav_revision::relay::shut_down_before_end);
    }
    if (e.kind == DRAV_EVENT_COMPLETION) {
      EXPECT_EQ(e.number, 1u);
    }
  }
  EXPECT_FALSE(stuck.event_after_end());
  EXPECT_EQ(finished.kinds_without_logs(),
            (std::vector<std::uint32_t>{probe::probe_event_kind, DRAV_EVENT_COMPLETION, DRAV_EVENT_END}));

  // The library goes on after it: a new call runs to its own end.
  EventRecorder after;
  EXPECT_EQ(run_synchronously<ProbeCall>(&globals, &quick, after.user_data(), &EventRecorder::callback), 0u);
  EXPECT_EQ(after.kinds_without_logs().back(), DRAV_EVENT_END);
  EXPECT_EQ(drav_shutdown(), 0u);
}

}  // namespace
