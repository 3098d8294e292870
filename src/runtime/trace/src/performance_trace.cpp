/*
 * Keeps the events of one capture in a vector reserved at start and turns them into JSON at stop.
 * An emitter checks an atomic flag, builds its event outside the lock with make_event and hands it
 * to append, which checks the state again under mutex_ and applies the category filter and the
 * capacity. Scopes take the same path from their destructor. stop turns the emitters off first,
 * then builds the summary and the trace that embeds it while still holding the lock. A recorder
 * can run captures one after another, but not two at once.
 */
#include "nalvo/trace/performance_trace.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <new>
#include <thread>

namespace nalvo::runtime {
namespace {

// Only start checks names against this list, exactly and case-sensitively. The category of an
// emitted event is not checked, so an empty filter also records events of other categories.
constexpr std::array<std::string_view, 11> kCategories = {"frame", "simulation", "lua", "physics", "rendering", "gpu",
                                                          "assets", "live-update", "network", "audio", "runtime"};
// Bounds for the requested event count: 0 or 10 becomes 1000, and 5000000 becomes 1000000. An
// event takes about 192 bytes on common 64-bit platforms, so the largest buffer is near 192 MB.
constexpr std::uint64_t kMinEvents = 1000;
constexpr std::uint64_t kMaxEvents = 1000000;
constexpr std::size_t kMaxLabelBytes = 120;
constexpr std::size_t kHotspots = 20;

// The steady clock never runs backwards, so a later reading minus an earlier one cannot wrap. Its
// epoch is arbitrary; only differences mean anything.
std::uint64_t steady_now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// The same hash goes into the events and keys thread_names_, which is how a viewer joins a
// thread's name to its events.
std::uint64_t this_thread_id() { return std::hash<std::thread::id>{}(std::this_thread::get_id()); }

// Keeps at most N - 1 bytes and ends them with a NUL, so an 80-byte name field holds 79 bytes of
// text. Reading back through view_of stops at the first NUL, including one inside the text.
template <std::size_t N>
void copy_cut(std::array<char, N>& out, std::string_view text) {
  const std::size_t n = std::min(text.size(), N - 1);
  std::copy_n(text.data(), n, out.data());
  out[n] = '\0';
}

std::string_view view_of(const char* text) { return std::string_view(text); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Fixed notation with three decimals.
std::string number(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3f", value);
  return buffer;
}

std::string quoted(std::string_view text) { return "\"" + trace_json_escape(text) + "\""; }

// Totals of the duration events that share one name; the average is worked out when the summary is
// written.
struct Aggregate {
  std::uint64_t count = 0;
  double total_ms = 0.0;
  double maximum_ms = 0.0;
};

}  // namespace

std::string trace_json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, a byte such as 0xc3 is negative and would pass the c < 0x20 test
    // below; the unsigned value keeps UTF-8 bytes out of the escapes.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out += ch;
        }
    }
  }
  return out;
}

PerformanceTraceRecorder::PerformanceTraceRecorder() : PerformanceTraceRecorder(steady_now_ns) {}

PerformanceTraceRecorder::PerformanceTraceRecorder(Clock clock) : clock_(clock) {}

// Parses the filter and reserves the buffer in locals, and changes members only after both have
// succeeded.
bool PerformanceTraceRecorder::start(const TraceCaptureOptions& options, std::string* error) {
  const auto fail = [error](std::string message) {
    if (error != nullptr) *error = std::move(message);
    return false;
  };
  std::lock_guard guard(mutex_);
  if (active_) return fail("a Vesk performance capture is already active");
  std::vector<std::string> categories;
  std::string_view rest = options.categories;
  // Runs at least once, so an empty string gives one empty piece and no categories. Empty pieces
  // are skipped: "frame, ,lua,frame" yields frame, lua, frame. A list of only blanks and commas
  // therefore leaves no filter, which records everything.
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    while (!piece.empty() && is_space(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && is_space(piece.back())) piece.remove_suffix(1);
    if (!piece.empty()) {
      if (std::find(kCategories.begin(), kCategories.end(), piece) == kCategories.end()) {
        return fail("unknown Vesk performance category: " + std::string(piece));
      }
      categories.emplace_back(piece);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // append searches this list with binary_search, which needs it sorted. unique removes only
  // adjacent duplicates, so it has to follow the sort too.
  std::sort(categories.begin(), categories.end());
  categories.erase(std::unique(categories.begin(), categories.end()), categories.end());
  const std::uint64_t capacity = std::min(std::max(options.max_events, kMinEvents), kMaxEvents);
  std::vector<TraceEvent> events;
  try {
    // With the full capacity reserved here and append stopping at capacity_, push_back never
    // reallocates during a capture.
    events.reserve(static_cast<std::size_t>(capacity));
  } catch (const std::bad_alloc&) {
    return fail("not enough memory to arm the requested Vesk performance capture");
  }
  active_ = true;
  stopping_ = false;
  start_ns_ = clock_();
  stop_ns_ = 0;
  capacity_ = capacity;
  dropped_events_ = 0;
  label_ = options.label.empty() ? "Vesk profile" : options.label.substr(0, kMaxLabelBytes);
  categories_ = std::move(categories);
  events_ = std::move(events);
  // Names belong to one capture, so a thread has to name itself again after each start. The thread
  // that calls start is labelled here, whichever it is, until it sets another name.
  thread_names_.clear();
  thread_names_[this_thread_id()] = "Main / Render";
  // Set last, when the buffer, the filter and the start time are in place.
  capture_enabled_.store(true, std::memory_order_seq_cst);
  return true;
}

TraceCaptureResult PerformanceTraceRecorder::stop() {
  std::lock_guard guard(mutex_);
  if (!active_) return {false, "no Vesk performance capture is active", "", ""};
  stopping_ = true;
  // An emitter that passed its flag check before this store waits for mutex_ in append, then finds
  // active_ false and drops its event, so the documents built below see a buffer that no longer
  // changes.
  capture_enabled_.store(false, std::memory_order_seq_cst);
  // The summary computes durationMs from stop_ns_, so this has to come before it is built.
  stop_ns_ = clock_();
  TraceCaptureResult result{true, "Vesk performance capture completed", summary_json_locked(), ""};
  result.trace = trace_json_locked(result.summary);
  active_ = false;
  stopping_ = false;
  // clear() would keep the capacity; swapping with an empty temporary gives the memory back.
  std::vector<TraceEvent>().swap(events_);
  return result;
}

// Reads only constants and the atomic flag, so it needs no lock and does not wait for a stop in
// progress.
std::string PerformanceTraceRecorder::capabilities_json() const {
  std::string out = "{\"schemaVersion\":1,\"active\":";
  out += active() ? "true" : "false";
  out += ",\"formats\":[\"perfetto-chrome-json-v1\"],\"eventTypes\":[\"duration\",\"instant\",\"counter\",\"flow\"],"
         "\"categories\":[";
  for (std::size_t i = 0; i < kCategories.size(); ++i) out += (i ? ",\"" : "\"") + std::string(kCategories[i]) + "\"";
  // No native profiler sink on this platform: the signposts are a no-op here.
  out += "],\"nativeProfiler\":\"none\",\"disabledOverhead\":\"one relaxed atomic check for recorded events; native "
         "sinks use platform enabled checks\"}";
  return out;
}

// The values outlive a capture and are read when stop writes the summary, so the last call before
// stop decides what is reported, even one made after start.
void PerformanceTraceRecorder::set_scope(std::string project_id, std::string workspace, std::string scene,
                                         std::string runtime_id) {
  std::lock_guard guard(mutex_);
  project_id_ = std::move(project_id);
  workspace_ = std::move(workspace);
  scene_ = std::move(scene);
  runtime_id_ = std::move(runtime_id);
}

// The three stores are independent, so an event built on another thread meanwhile may pair the new
// frame with the old tick. Values set outside a capture are kept for the next one.
void PerformanceTraceRecorder::set_frame(std::uint64_t frame, std::uint64_t revision, std::uint64_t tick) {
  current_frame_.store(frame, std::memory_order_relaxed);
  current_revision_.store(revision, std::memory_order_relaxed);
  current_tick_.store(tick, std::memory_order_relaxed);
}

void PerformanceTraceRecorder::set_thread_name(std::string_view name) {
  if (!capture_enabled_.load(std::memory_order_relaxed)) return;
  std::lock_guard guard(mutex_);
  if (active_ && !stopping_) thread_names_[this_thread_id()] = std::string(name);
}

// Runs without the lock, since it reads only the clock and atomics and fills a local event.
// Threads can therefore reach append in another order than their timestamps.
TraceEvent PerformanceTraceRecorder::make_event(TraceEventType type, std::string_view category,
                                                std::string_view name) const {
  TraceEvent e;
  e.type = type;
  e.timestamp_ns = clock_();
  e.thread_id = this_thread_id();
  e.frame = current_frame_.load(std::memory_order_relaxed);
  e.revision = current_revision_.load(std::memory_order_relaxed);
  e.tick = current_tick_.load(std::memory_order_relaxed);
  copy_cut(e.category, category);
  copy_cut(e.name, name);
  return e;
}

void PerformanceTraceRecorder::append(const TraceEvent& event) {
  if (!capture_enabled_.load(std::memory_order_relaxed)) return;
  std::lock_guard guard(mutex_);
  // The decisive check, made under the lock; the relaxed load above only spares the lock when
  // nothing is running.
  if (!active_ || stopping_) return;
  // Events filtered out here leave before the capacity check and do not count as dropped. The
  // category is compared after being cut to 31 bytes, which is longer than any name start accepts.
  if (!categories_.empty() &&
      !std::binary_search(categories_.begin(), categories_.end(), std::string(view_of(event.category.data())))) {
    return;
  }
  // A full buffer keeps its earliest events and only counts the later ones.
  if (events_.size() >= capacity_) {
    ++dropped_events_;
    return;
  }
  events_.push_back(event);
}

void PerformanceTraceRecorder::instant(std::string_view category, std::string_view name, std::uint64_t argument0,
                                       std::uint64_t argument1) {
  // append checks the flag as well; testing it here also saves the clock read and the string
  // copies.
  if (!capture_enabled_.load(std::memory_order_relaxed)) return;
  TraceEvent e = make_event(TraceEventType::Instant, category, name);
  e.argument0 = argument0;
  e.argument1 = argument1;
  append(e);
}

void PerformanceTraceRecorder::counter(std::string_view category, std::string_view name, double value) {
  if (!capture_enabled_.load(std::memory_order_relaxed)) return;
  TraceEvent e = make_event(TraceEventType::Counter, category, name);
  e.value = value;
  append(e);
}

void PerformanceTraceRecorder::flow_begin(std::string_view category, std::string_view name, std::uint64_t id) {
  if (!capture_enabled_.load(std::memory_order_relaxed)) return;
  TraceEvent e = make_event(TraceEventType::FlowBegin, category, name);
  // The trace writes argument0 of a flow event as its id, which links the begin to the end.
  e.argument0 = id;
  append(e);
}

void PerformanceTraceRecorder::flow_end(std::string_view category, std::string_view name, std::uint64_t id) {
  if (!capture_enabled_.load(std::memory_order_relaxed)) return;
  TraceEvent e = make_event(TraceEventType::FlowEnd, category, name);
  e.argument0 = id;
  append(e);
}

PerformanceTraceRecorder::Scope::Scope(PerformanceTraceRecorder& recorder, std::string_view category,
                                       std::string_view name, std::uint64_t argument0, std::uint64_t argument1)
    : recorder_(recorder), category_(category), name_(name), argument0_(argument0), argument1_(argument1) {
  // Decided once: a scope opened before the capture has no start time and records nothing, even if
  // it ends while the capture runs.
  capturing_ = recorder_.capture_enabled_.load(std::memory_order_relaxed);
  if (capturing_) start_ns_ = recorder_.clock_();
}

PerformanceTraceRecorder::Scope::~Scope() {
  if (!capturing_) return;
  TraceEvent e = recorder_.make_event(TraceEventType::Duration, category_, name_);
  // make_event stamped the end time, so the duration must be taken before the timestamp is
  // overwritten. A scope from 10 ms to 30 ms gets duration 20 ms and timestamp 10 ms. As events
  // are stored when scopes end, an inner scope precedes the one around it.
  e.duration_ns = e.timestamp_ns - start_ns_;
  e.timestamp_ns = start_ns_;
  e.argument0 = argument0_;
  e.argument1 = argument1_;
  recorder_.append(e);
}

// The caller must hold mutex_, as stop does; it is not recursive, so locking it again here would
// be an error.
std::string PerformanceTraceRecorder::summary_json_locked() const {
  std::map<std::string, Aggregate> aggregates;
  std::vector<double> frames;
  for (const TraceEvent& e : events_) {
    if (e.type != TraceEventType::Duration) continue;
    const double ms = static_cast<double>(e.duration_ns) / 1000000.0;
    // Keyed by name alone: equal names from different categories or threads share one entry.
    Aggregate& a = aggregates[std::string(view_of(e.name.data()))];
    ++a.count;
    a.total_ms += ms;
    a.maximum_ms = std::max(a.maximum_ms, ms);
    // Any duration event with exactly this name counts as a frame, whatever its category.
    if (view_of(e.name.data()) == "Frame") frames.push_back(ms);
  }
  const std::size_t n = frames.size();
  double average = 0, p95 = 0, p99 = 0, maximum = 0;
  std::uint64_t over16 = 0, over33 = 0;
  // Without frames the figures stay 0; the guard also keeps the division by n, n - 1 and
  // sorted.back() from running on an empty list.
  if (n != 0) {
    double sum = 0;
    for (double ms : frames) {
      sum += ms;
      // The limits are the frame budgets at 60 and 30 frames per second. A 40 ms frame counts in
      // both.
      over16 += ms > 16.67 ? 1 : 0;
      over33 += ms > 33.33 ? 1 : 0;
    }
    average = sum / static_cast<double>(n);
    std::vector<double> sorted = frames;
    std::sort(sorted.begin(), sorted.end());
    // Nearest rank without interpolation: 4 frames give ceil(0.95 * 4) = 4, index 3, which is the
    // maximum; 100 frames give index 94 for p95.
    const auto at = [&](double q) {
      const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(n)));
      return sorted[std::min(n - 1, rank == 0 ? 0 : rank - 1)];
    };
    p95 = at(0.95);
    p99 = at(0.99);
    maximum = sorted.back();
  }
  std::vector<std::pair<std::string, Aggregate>> hotspots(aggregates.begin(), aggregates.end());
  // Sorted before the cut so that the largest totals survive it. Names with equal totals come in
  // no fixed order.
  std::sort(hotspots.begin(), hotspots.end(), [](const auto& a, const auto& b) { return a.second.total_ms > b.second.total_ms; });
  if (hotspots.size() > kHotspots) hotspots.resize(kHotspots);

  std::string out = "{\"schemaVersion\":1,\"format\":\"perfetto-chrome-json-v1\",\"label\":" + quoted(label_) +
                    ",\"eventCount\":" + std::to_string(events_.size()) +
                    ",\"droppedEvents\":" + std::to_string(dropped_events_) +
                    ",\"durationMs\":" + number(static_cast<double>(stop_ns_ - start_ns_) / 1000000.0) +
                    ",\"scope\":{\"projectId\":" + quoted(project_id_) + ",\"workspace\":" + quoted(workspace_) +
                    ",\"scene\":" + quoted(scene_) + ",\"runtimeId\":" + quoted(runtime_id_) + "}" +
                    ",\"frames\":{\"count\":" + std::to_string(n) + ",\"averageCpuMs\":" + number(average) +
                    ",\"p95CpuMs\":" + number(p95) + ",\"p99CpuMs\":" + number(p99) + ",\"maximumCpuMs\":" +
                    number(maximum) + ",\"over16_67Ms\":" + std::to_string(over16) +
                    ",\"over33_33Ms\":" + std::to_string(over33) + "},\"hotspots\":[";
  for (std::size_t i = 0; i < hotspots.size(); ++i) {
    const auto& [name, a] = hotspots[i];
    out += (i ? ",{" : "{");
    // The count is at least 1, because an entry is created together with its first increment.
    out += "\"name\":" + quoted(name) + ",\"count\":" + std::to_string(a.count) + ",\"totalMs\":" + number(a.total_ms) +
           ",\"averageMs\":" + number(a.total_ms / static_cast<double>(a.count)) + ",\"maximumMs\":" + number(a.maximum_ms) + "}";
  }
  out += "]}";
  return out;
}

std::string PerformanceTraceRecorder::trace_json_locked(const std::string& summary) const {
  const std::string pid = std::to_string(static_cast<long long>(getpid()));
  // This metadata entry is always present, so each later entry can begin with a comma.
  std::string out = "{\"displayTimeUnit\":\"ms\",\"traceEvents\":[{\"ph\":\"M\",\"name\":\"process_name\",\"pid\":" + pid +
                    ",\"tid\":0,\"args\":{\"name\":\"Vesk Player\"}}";
  for (const auto& [tid, name] : thread_names_) {
    out += ",{\"ph\":\"M\",\"name\":\"thread_name\",\"pid\":" + pid + ",\"tid\":" + std::to_string(tid) +
           ",\"args\":{\"name\":" + quoted(name) + "}}";
  }
  for (const TraceEvent& e : events_) {
    // Times are in microseconds from the start of the capture: 1500000 ns is written as 1500.000.
    out += ",{\"name\":" + quoted(view_of(e.name.data())) + ",\"cat\":" + quoted(view_of(e.category.data())) +
           ",\"pid\":" + pid + ",\"tid\":" + std::to_string(e.thread_id) +
           ",\"ts\":" + number(static_cast<double>(e.timestamp_ns - start_ns_) / 1000.0);
    const bool flow = e.type == TraceEventType::FlowBegin || e.type == TraceEventType::FlowEnd;
    // The ph letters are the event phases of the format: X is a complete event with its duration,
    // s and f begin and end a flow. bp e attaches the flow's end to the slice that encloses it.
    switch (e.type) {
      case TraceEventType::Duration: out += ",\"ph\":\"X\",\"dur\":" + number(static_cast<double>(e.duration_ns) / 1000.0); break;
      case TraceEventType::Instant: out += ",\"ph\":\"i\",\"s\":\"t\""; break;
      case TraceEventType::Counter: out += ",\"ph\":\"C\""; break;
      case TraceEventType::FlowBegin: out += ",\"ph\":\"s\",\"id\":\"" + std::to_string(e.argument0) + "\""; break;
      case TraceEventType::FlowEnd: out += ",\"ph\":\"f\",\"bp\":\"e\",\"id\":\"" + std::to_string(e.argument0) + "\""; break;
    }
    out += ",\"args\":{\"frame\":" + std::to_string(e.frame) + ",\"revision\":" + std::to_string(e.revision) +
           ",\"tick\":" + std::to_string(e.tick);
    if (e.type == TraceEventType::Counter) out += ",\"value\":" + number(e.value);
    // Zero arguments are left out, so a reader cannot tell a zero from an argument that was not
    // given.
    if (e.argument0 != 0 && !flow) out += ",\"argument0\":" + std::to_string(e.argument0);
    if (e.argument1 != 0) out += ",\"argument1\":" + std::to_string(e.argument1);
    out += "}}";
  }
  // The summary is finished JSON and goes in as an object, without quoting.
  out += "],\"veskSummary\":" + summary + "}";
  return out;
}

PerformanceTraceRecorder& performance_trace_recorder() {
  // Built on the first call; the language makes that initialization happen once even when threads
  // race to it.
  static PerformanceTraceRecorder recorder;
  return recorder;
}

}  // namespace nalvo::runtime
