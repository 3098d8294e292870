#pragma once
// A call that exists only in the tests: it runs through the same delegation, dispatch and
// wrappers as every exported call, and its operation does what the test asks (send events,
// fail, wait), so the frame can be observed end to end.
#include "call/repository_call.h"
#include "call_delegation/run.h"
#include "drav_revision/interface/event.h"
#include "drav_revision/interface/execution_context.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

// The argument record of the probe: one of each kind of field.
struct ProbeArgs {
  DravString label;
  DravStringArray paths;
  DravString token;
  uint8_t fail;
  uint32_t events;
};

template <>
struct drav_revision::interface::RecordFields<ProbeArgs> {
  static constexpr std::string_view name = "ProbeArgs";
  static constexpr auto fields =
      std::make_tuple(field("label", &ProbeArgs::label), field("paths", &ProbeArgs::paths),
                      secret_field("token", &ProbeArgs::token), field("fail", &ProbeArgs::fail),
                      field("events", &ProbeArgs::events));
};

// Payload of the probe's own events: a sequence number and the label.
struct ProbeEventData {
  uint64_t sequence;
  DravString label;
};

template <>
struct drav_revision::interface::RecordFields<ProbeEventData> {
  static constexpr std::string_view name = "ProbeEventData";
  static constexpr auto fields = std::make_tuple(field("sequence", &ProbeEventData::sequence),
                                                 field("label", &ProbeEventData::label));
};

namespace probe {

namespace rt = drav_base::runtime;
namespace iface = drav_revision::interface;

// A failure as an operation reports it.
struct ProbeError {
  std::int32_t code;
  std::string text;
};

}  // namespace probe

template <>
struct drav_revision::relay::ErrorEventForm<probe::ProbeError> {
  static std::int32_t code(const probe::ProbeError &e) { return e.code; }
  static std::string text(const probe::ProbeError &e) { return e.text; }
};

namespace probe {

using Outcome = drav_base::Result<void, ProbeError>;

// Kind used for the probe's own events: payload is the sequence number.
inline constexpr std::uint32_t probe_event_kind = 200;

// What the operation saw, for checks after the call.
struct Observation {
  std::string label;
  std::string first_path;
  std::string client_id;
  std::string repository_path;
  bool had_context = false;
};

// The operation: sends `events` probe events (each carrying its number and the label), then
// fails when `fail` is 1, throws when it is 2 and never ends when it is 3.
inline rt::Task<Outcome> probe_operation(const ProbeArgs &args, Observation *seen) {
  auto context = iface::try_execution_context();
  if (seen != nullptr) {
    seen->label = std::string(iface::string_view(args.label));
    seen->first_path = args.paths.len != 0 ? std::string(iface::string_view(args.paths.ptr[0])) : "";
    seen->had_context = context != nullptr;
    if (context) {
      seen->client_id = std::string(context->client_id_text());
      seen->repository_path = std::string(iface::string_view(context->options().repository_path));
    }
  }
  for (std::uint32_t i = 0; i < args.events; ++i) {
    context->dispatcher().send(
        iface::Event::make(probe_event_kind, ProbeEventData{i, iface::string_from(iface::string_view(args.label))}));
  }
  if (args.fail == 2) throw std::runtime_error("probe threw as asked");
  if (args.fail == 3) co_await rt::sleep_for(std::chrono::hours(24));
  if (args.fail != 0) co_return Outcome(drav_base::Err{ProbeError{7, "probe failed as asked"}});
  co_return Outcome();
}

// Where the operation reports what it saw (one probe call at a time per test).
inline Observation *&observation() {
  static Observation *slot = nullptr;
  return slot;
}

struct ProbeCall {
  using Args = ProbeArgs;
  static constexpr std::string_view command_name = "drav::probe::run";
  static constexpr bool reads_args = true;
  static constexpr bool logs_command = true;
  static rt::Task<std::uint32_t> local(drav::call_delegation::CallInput<Args> input) {
    return drav::call::no_repository_call<ProbeCall>(
        std::move(input), [](const ProbeArgs &args) { return probe_operation(args, observation()); });
  }
};

}  // namespace probe
