// Every exported call in both forms, through libdrav.so and drav.h alone: valid records, the
// refusals that follow from a record, and the end-of-events event that closes every call.
#include "call_table.h"
#include "drav.h"
#include "drav_test/temp_dir.h"
#include "event_recorder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// ---- Records ---------------------------------------------------------------------------------

DravString text(std::string_view value) { return DravString{value.data(), value.size()}; }

// A record of a call's type in memory of its own, zeroed, so that the test can free it as soon
// as an export has returned.
struct RecordBuffer {
  // Rounds the size up to whole 8-byte words: a 20-byte record takes (20 + 7) / 8 = 3 words, or 24
  // bytes, and a size of 0 takes none. Storing 64-bit words also gives the buffer the alignment
  // that pointers and 64-bit fields need.
  explicit RecordBuffer(const CallRow &row) : words((row.record_size + 7) / 8) {}
  // A record without fields has no memory at all, so its address is null and not a pointer to zero
  // bytes.
  void *get() { return words.empty() ? nullptr : words.data(); }
  std::vector<std::uint64_t> words;
};

// Turns a fill of a typed record into one of the untyped buffer.
template <class Args>
std::function<void(void *)> fill(void (*typed)(Args &)) {
  // `typed` is a plain function pointer, so a lambda given to fill cannot capture anything.
  // Whatever it copies into the record must be a constant, a global or a static, which is why
  // several tests below keep their paths in static variables. The cast relies on the buffer having
  // been made for the row whose record is Args; nothing checks that the two match.
  return [typed](void *record) { typed(*static_cast<Args *>(record)); };
}

// Has the form that passes the address check. Cases that want a refusal use short words such as
// "nope" or "zz" instead.
constexpr std::string_view some_address =
    "abababababababababababababababababababababababababababababababab-0123456789abcdef0123456789abcdef";

// What a record needs beyond zeros to pass its checks. Calls not listed here accept the
// all-zero record.
std::function<void(void *)> valid_fill(std::string_view call) {
  // An all-zero record has an empty branch name, which is refused as "Invalid name".
  if (call == "drav_branch_create") return fill<DravBranchCreateArgs>([](auto &a) { a.branch = text("main"); });
  if (call == "drav_repository_config_get") {
    return fill<DravRepositoryConfigGetArgs>([](auto &a) { a.key = text("remote_url"); });
  }
  if (call == "drav_repository_store_immutable_query") {
    return fill<DravRepositoryStoreImmutableQueryArgs>([](auto &a) { a.address = text(some_address); });
  }
  if (call == "drav_file_reset_to_last_merged") {
    return fill<DravFileResetToLastMergedArgs>([](auto &a) { a.branch = text("release"); });
  }
  // A zeroed record gives neither a number nor a key, and is refused with "no revision specified".
  if (call == "drav_revision_find") return fill<DravRevisionFindArgs>([](auto &a) { a.number = 7; });
  // An empty repository path is accepted only together with in_memory, so zeros alone would be
  // refused.
  if (call == "drav_storage_open") return fill<DravStorageOpenArgs>([](auto &a) { a.in_memory = 1; });
  // Handle 0 names no handle and is refused from the record alone. 1 gets past that check here and
  // in the storage calls below, whether or not a store is open under it.
  if (call == "drav_storage_close") return fill<DravStorageCloseArgs>([](auto &a) { a.handle.handle_id = 1; });
  if (call == "drav_storage_copy") return fill<DravStorageCopyArgs>([](auto &a) { a.handle.handle_id = 1; });
  if (call == "drav_storage_flush") return fill<DravStorageFlushArgs>([](auto &a) { a.handle.handle_id = 1; });
  if (call == "drav_storage_get") return fill<DravStorageGetArgs>([](auto &a) { a.handle.handle_id = 1; });
  if (call == "drav_storage_get_file") return fill<DravStorageGetFileArgs>([](auto &a) { a.handle.handle_id = 1; });
  if (call == "drav_storage_get_metadata") {
    return fill<DravStorageGetMetadataArgs>([](auto &a) { a.handle.handle_id = 1; });
  }
  if (call == "drav_storage_obliterate") {
    return fill<DravStorageObliterateArgs>([](auto &a) { a.handle.handle_id = 1; });
  }
  if (call == "drav_storage_put") return fill<DravStoragePutArgs>([](auto &a) { a.handle.handle_id = 1; });
  if (call == "drav_storage_put_file") return fill<DravStoragePutFileArgs>([](auto &a) { a.handle.handle_id = 1; });
  if (call == "drav_storage_upload") return fill<DravStorageUploadArgs>([](auto &a) { a.handle.handle_id = 1; });
  // An empty function means that the zeroed record needs no filling; run tests for it before
  // calling.
  return {};
}

// Finds a row by the text of its name. An unknown name fails the test but still returns the first
// row, since a reference has to refer to something; the failures that follow such a miss are then
// about the wrong call.
const CallRow &row_of(std::string_view call) {
  for (const auto &row : call_rows) {
    if (call == row.name) return row;
  }
  ADD_FAILURE() << "no such call: " << call;
  return call_rows[0];
}

// The two calls that have no local operation at all, and deliver nothing on the local path.
bool is_service_call(const CallRow &row) {
  // Wrapping the name in a string_view makes == compare characters; two plain char pointers would
  // be compared by address.
  return std::string_view(row.name) == "drav_service_start" || std::string_view(row.name) == "drav_service_stop";
}

// Builds the exact error text for a call without its operation, for example "drav_file_hash is not
// available in this build". Tests compare it whole, so the wording has to match the library's.
std::string not_available(const CallRow &row) { return std::string(row.name) + " is not available in this build"; }

enum class Form { blocking, async };
const char *form_name(Form form) { return form == Form::blocking ? "blocking" : "_async"; }

// What one run of an export came to, in a shape that is the same for both forms, so that one set
// of expectations serves the blocking and the `_async` call.
struct Outcome {
  std::uint32_t status = 0;  // the blocking form's result; the completion event's for `_async`
  std::vector<RecordedEvent> events;  // error, completion and end events
  std::vector<std::string> logs;
};

// Runs one export with a record prepared by `prepare`. The record's memory is freed as soon as
// the export returns, so a form that read it later would read freed memory.
Outcome run(const CallRow &row, Form form, const std::function<void(void *)> &prepare,
            const drav_globals_t &globals = drav_globals_t{}) {
  // Declared outside the block below, so it outlives the record: an `_async` call can still be
  // delivering events after the record has been freed.
  EventRecorder recorder;
  Outcome out;
  {
    auto record = std::make_unique<RecordBuffer>(row);
    // The buffer starts as zeros, so `prepare` sets just the fields that matter to the case.
    if (prepare) prepare(record->get());
    // For a record without fields the export gets a null pointer, which also shows that it does
    // not read one.
    const void *args = row.empty_record ? nullptr : record->get();
    if (form == Form::blocking) {
      out.status = row.blocking(&globals, args, recorder.user_data(), &EventRecorder::callback);
      // Every event has been delivered before the blocking form returns.
      if (!is_service_call(row)) {
        EXPECT_TRUE(recorder.ended()) << row.name << ": returned before the end of events";
      }
    } else {
      row.async(&globals, args, recorder.user_data(), &EventRecorder::callback);
    }
    // Overwriting comes before freeing, so a late read finds wrong values even where no memory
    // checker is active. The size in bytes is the number of words times 8.
    std::memset(record->get(), 0xA5, record->words.size() * 8);
  }
  if (is_service_call(row)) {
    // Nothing ever arrives, not even kind 5: give a stray event a moment to show up.
    std::this_thread::sleep_for(50ms);
  } else {
    // The wait matters for the `_async` form, whose events may still be on their way. For the
    // blocking form the end has already been recorded.
    EXPECT_TRUE(recorder.wait_for_end()) << row.name << " (" << form_name(form) << "): no end-of-events event";
  }
  out.events = recorder.frame_events();
  out.logs = recorder.log_messages();
  EXPECT_FALSE(recorder.event_after_end()) << row.name << ": an event came after the end of events";
  // The `_async` form returns nothing, so its status is read from the completion event. If nothing
  // arrived at all, as with the service calls, it is set to failure, because the initial 0 would
  // read as success. The list must therefore hold a completion whenever it is not empty; calls on
  // the service path send none, and their test drives the exports itself.
  if (form == Form::async) {
    for (const auto &seen : out.events) {
      if (seen.kind == DRAV_EVENT_COMPLETION) out.status = seen.number;
    }
    if (out.events.empty()) out.status = DRAV_STATUS_FAILURE;
  }
  return out;
}

// The events of a call that failed with one error: error, completion with status 1, end.
void expect_failure(const Outcome &outcome, const CallRow &row, Form form, std::int32_t code, const std::string &what) {
  // Many calls share this helper, so the trace names the call and form in each failure message.
  SCOPED_TRACE(std::string(row.name) + " (" + form_name(form) + ")");
  EXPECT_EQ(outcome.status, DRAV_STATUS_FAILURE);
  // The three indexes below depend on this size. ASSERT leaves only this helper, so the calling
  // test goes on with its next row.
  ASSERT_EQ(outcome.events.size(), 3u);
  EXPECT_EQ(outcome.events[0].kind, DRAV_EVENT_ERROR);
  EXPECT_EQ(outcome.events[0].code, code);
  EXPECT_EQ(outcome.events[0].text, what);
  EXPECT_EQ(outcome.events[1].kind, DRAV_EVENT_COMPLETION);
  EXPECT_EQ(outcome.events[1].number, DRAV_STATUS_FAILURE);
  EXPECT_EQ(outcome.events[2].kind, DRAV_EVENT_END);
}

class Calls : public ::testing::Test {
 protected:
  // The sign-in calls run for real: keep them away from the user's own token store and keyring.
  static void SetUpTestSuite() {
    // Created once for the whole suite and kept by pointer, so that its lifetime runs from here to
    // TearDownTestSuite and not over static initialization and exit.
    auth_dir = new drav_test::TempDir("drav-calls-auth");
    setenv("DRAV_AUTH_PATH", auth_dir->path().c_str(), 1);
    setenv("DRAV_AUTH_STORE", "fallback", 1);
  }
  static void TearDownTestSuite() { delete auth_dir; }
  // Done before each test because the service-path test sets the variable and can leave early
  // through a failed ASSERT, before its own unsetenv.
  void SetUp() override { unsetenv("DRAV_USE_SERVICE"); }
  static inline drav_test::TempDir* auth_dir = nullptr;
};

// ---- Every call, valid records ------------------------------------------------------------------

TEST_F(Calls, TableHoldsEveryCallOnce) {
  // The total is fixed here, so a call added to or dropped from the table fails this test until
  // the number is changed on purpose.
  EXPECT_EQ(call_count, 117u);
  for (std::size_t i = 0; i < call_count; ++i) {
    // j starts after i, so each pair is compared once: 117 * 116 / 2 = 6786 comparisons. STRNE
    // compares the text, so a name repeated in a second literal is caught too.
    for (std::size_t j = i + 1; j < call_count; ++j) EXPECT_STRNE(call_rows[i].name, call_rows[j].name);
  }
}

// Every call of the table has its operation in this build; the calls are tested with their
// operations. A call without one would take its record, check it, and end with "<function> is
// not available in this build", status 1, then the end of events.
TEST_F(Calls, EveryCallInBothFormsWithAValidRecord) {
  for (const auto &row : call_rows) {
    EXPECT_TRUE(row.available) << not_available(row);
    // The expectation above has already failed for a row without its operation; the rest then also
    // checks that its refusal has the right form.
    if (row.available) continue;
    for (Form form : {Form::blocking, Form::async}) {
      const Outcome outcome = run(row, form, valid_fill(row.name));
      if (is_service_call(row)) {
        EXPECT_EQ(outcome.status, DRAV_STATUS_FAILURE) << row.name;
        EXPECT_TRUE(outcome.events.empty()) << row.name << " (" << form_name(form) << ") delivered an event";
        continue;
      }
      ASSERT_FALSE(row.available) << row.name << ": update this test for calls that have their operation";
      expect_failure(outcome, row, form, -1, not_available(row));
    }
  }
}

// Records without fields are never read: a null record pointer is accepted.
TEST_F(Calls, EmptyRecordsAreNeverRead) {
  // Counts the rows that were really run. Without the total at the end, a table whose empty_record
  // flags had been lost would pass by testing nothing.
  std::size_t empty = 0;
  for (const auto &row : call_rows) {
    if (!row.empty_record || is_service_call(row)) continue;
    ++empty;
    const Outcome outcome = run(row, Form::blocking, {});
    // What a working call reports without a repository differs from call to call, so only the
    // closing event is checked.
    if (row.available) {
      ASSERT_FALSE(outcome.events.empty()) << row.name;
      EXPECT_EQ(outcome.events.back().kind, DRAV_EVENT_END) << row.name;
    } else {
      expect_failure(outcome, row, Form::blocking, -1, not_available(row));
    }
  }
  // The fourteen of the interface, less service start.
  EXPECT_EQ(empty, 13u);
}

// An array with a null pointer and a nonzero count is the empty array, in every record.
TEST_F(Calls, ArraysWithANullPointerAreEmpty) {
  for (const auto &row : call_rows) {
    // A null hollow_arrays marks a record that has no arrays to test.
    if (row.hollow_arrays == nullptr) continue;
    const auto valid = valid_fill(row.name);
    for (Form form : {Form::blocking, Form::async}) {
      const Outcome outcome = run(row, form, [&](void *record) {
        // The order matters: the valid values go in first and hollow_arrays then changes the array
        // fields, so the record is sound except for its arrays. Run the other way round, the fill
        // could put a real array back.
        if (valid) valid(record);
        row.hollow_arrays(record);
      });
      if (!row.available) {
        expect_failure(outcome, row, form, -1, not_available(row));
        continue;
      }
      // A call with its operation took the record and went on: whatever it reports, it is
      // not a refusal of the array.
      ASSERT_FALSE(outcome.events.empty()) << row.name;
      // The call may well fail for reasons of its own, so its status is not checked, only that it
      // ended and that no error text speaks of an array.
      EXPECT_EQ(outcome.events.back().kind, DRAV_EVENT_END) << row.name;
      for (const auto &seen : outcome.events) {
        if (seen.kind == DRAV_EVENT_ERROR) {
          EXPECT_EQ(seen.text.find("array"), std::string::npos) << seen.text;
        }
      }
    }
  }
}

TEST_F(Calls, ServiceCallsWithoutTheServiceModeDeliverNothing) {
  for (const char *name : {"drav_service_start", "drav_service_stop"}) {
    const CallRow &row = row_of(name);
    // In both forms the status is failure with no event at all. The blocking form returns it; for
    // the `_async` form run derives it from the empty list.
    for (Form form : {Form::blocking, Form::async}) {
      const Outcome outcome = run(row, form, {});
      EXPECT_EQ(outcome.status, DRAV_STATUS_FAILURE);
      EXPECT_TRUE(outcome.events.empty()) << name;
      EXPECT_TRUE(outcome.logs.empty()) << name;
    }
  }
}

// Each call logs its command name and record; the auth calls other than user_info and the
// service calls write no command lines.
TEST_F(Calls, EveryCallLogsItsCommandUnlessItMustNot) {
  // Configured with a zeroed record before the calls run, since the test reads the log lines that
  // the calls deliver to their callbacks.
  DravLogConfigureArgs log{};
  ASSERT_EQ(drav_log_configure(&log), 0u);
  std::size_t silent = 0;
  for (const auto &row : call_rows) {
    SCOPED_TRACE(row.name);
    // Calls with their operation are tested where a repository is at hand; here, in the
    // test's own folder, they would not reach their command lines.
    if (row.available && row.command != nullptr) continue;
    const Outcome outcome = run(row, Form::blocking, valid_fill(row.name));
    std::vector<std::string> command_lines;
    for (const auto &line : outcome.logs) {
      for (const char *prefix : {"Executing command: ", "Command arguments: ", "Finished command: "}) {
        // rfind with position 0 can match only at the very start, so this is a starts-with test
        // that does not search the rest of a long line.
        if (line.rfind(prefix, 0) == 0) command_lines.push_back(line);
      }
    }
    // A null command marks a call that must stay silent. Such rows are run even when they have
    // their operation, so `silent` counts all of them and the total of 8 below holds for the whole
    // table.
    if (row.command == nullptr) {
      ++silent;
      EXPECT_TRUE(command_lines.empty());
      continue;
    }
    const std::string command = row.command;
    // Exactly one line for each prefix, and in the order of start, arguments and finish. The
    // ASSERT also guards the indexes below.
    ASSERT_EQ(command_lines.size(), 3u);
    EXPECT_EQ(command_lines[0], "Executing command: " + command + " " + drav_version());
    // Only the beginning of these two lines is compared. The arguments depend on the record, and
    // the finish line goes on after the opening parenthesis with text that this test leaves open.
    EXPECT_EQ(command_lines[1].rfind("Command arguments: " + std::string(row.record), 0), 0u) << command_lines[1];
    EXPECT_EQ(command_lines[2].rfind("Finished command: " + command + " (", 0), 0u) << command_lines[2];
  }
  EXPECT_EQ(silent, 8u);
  // Names that do not follow the family and call.
  const std::vector<std::pair<std::string_view, std::string_view>> names = {
      {"drav_auth_user_info", "drav::auth::resolve_user_info"},
      {"drav_file_dependency_add", "drav::dependency::dependency_add"},
      {"drav_file_dependency_list", "drav::dependency::dependency_list"},
      {"drav_layer_remove", "drav::layer::layer_remove"},
      {"drav_repository_update_path", "drav::repository::repository_update_path"},
      {"drav_storage_get_file", "drav::storage::get_file::get_file"},
      {"drav_file_reset_to_last_merged", "drav::file::reset"},
  };
  // The string_view is copied into a std::string because STREQ needs a terminated text. STREQ also
  // accepts null, so a row that has lost its command is reported as a mismatch and does not crash
  // the test.
  for (const auto &[call, command] : names) EXPECT_STREQ(row_of(call).command, std::string(command).c_str());
}

// With DRAV_USE_SERVICE set every call takes the service path, which this platform cannot
// reach: a log event, an error event, no completion, then the end of events; status 1.
TEST_F(Calls, EveryCallInBothFormsOnTheServicePath) {
  ASSERT_EQ(setenv("DRAV_USE_SERVICE", "1", 1), 0);
  for (const auto &row : call_rows) {
    for (Form form : {Form::blocking, Form::async}) {
      SCOPED_TRACE(std::string(row.name) + " (" + form_name(form) + ")");
      EventRecorder recorder;
      drav_globals_t globals{};
      // No valid_fill here: the path is chosen before the record is checked. A zeroed
      // drav_branch_create, refused locally for its empty name, ends with the same IPC error as
      // every other call.
      RecordBuffer record(row);
      const void *args = row.empty_record ? nullptr : record.get();
      if (form == Form::blocking) {
        // run is not used in this test because these calls send no completion event to take a
        // status from. The blocking form's own return value is checked instead.
        EXPECT_EQ(row.blocking(&globals, args, recorder.user_data(), &EventRecorder::callback), DRAV_STATUS_FAILURE);
        // Here too the blocking form returns only after the end of events.
        EXPECT_TRUE(recorder.ended());
      } else {
        row.async(&globals, args, recorder.user_data(), &EventRecorder::callback);
      }
      ASSERT_TRUE(recorder.wait_for_end());
      EXPECT_EQ(recorder.log_messages(),
                std::vector<std::string>{"Failed to send command to Drav service because: OS doesn't support IPC"});
      const auto events = recorder.frame_events();
      // Two events and not three: the completion is missing on this path. The service start and
      // stop calls, silent on the local path, deliver these two as well.
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[0].kind, DRAV_EVENT_ERROR);
      EXPECT_EQ(events[0].text, "OS doesn't support IPC");
      EXPECT_EQ(events[1].kind, DRAV_EVENT_END);
    }
  }
  unsetenv("DRAV_USE_SERVICE");
}

// ---- Refusals that follow from a record --------------------------------------------------------

struct Refusal {
  // Has to match a name in the table exactly, since row_of looks it up by its text.
  const char *call;
  // A label for the case, shown in the trace when it fails; it has no influence on the call.
  const char *what;
  // Left empty where the all-zero record is itself the refused one.
  std::function<void(void *)> prepare;
  std::int32_t code;            // 1 invalid arguments, 101 not found, -1 internal
  std::string text;             // empty: the record passes and the call is not available
  // Changes the call's globals for cases in which the refusal comes from a flag such as `local`,
  // `remote` or `offline`. Null leaves the globals zeroed.
  void (*globals)(drav_globals_t &) = nullptr;
};

constexpr std::int32_t kInvalidArguments = 1;
constexpr std::int32_t kNotFound = 101;
constexpr std::int32_t kInternal = -1;

// Static arrays for the cases below.
const DravString created_key[] = {text("created")};
// These arrays have static storage for two reasons: the fills cannot capture local variables, and
// the records keep only pointers to them, which must stay good until the export has taken its
// copy.
const DravString name_key[] = {text("name")};
const DravString protect_key[] = {text("protect")};
const DravString description_key[] = {text("description")};
const DravString empty_key[] = {text("")};
// 0xFF and 0xFE never occur in UTF-8, so the key cannot be decoded whatever follows.
const DravString bad_utf8_key[] = {text("\xff\xfe")};
const DravString one_key[] = {text("k")};
const DravString three_keys[] = {text("k1"), text("k2"), text("k3")};
const DravString two_paths[] = {text("a.txt"), text("b.txt")};
const DravString three_paths[] = {text("a.txt"), text("b.txt"), text("c.txt")};
const DravString value_abc[] = {text("abc")};
// A leading plus is accepted in a numeric value, while the minus sign and the lone plus below are
// refused.
const DravString value_plus_42[] = {text("+42")};
const DravString value_minus_1[] = {text("-1")};
// This is 2 to the power of 64, one more than an unsigned 64-bit number can hold. value_max below
// is one less and still fits.
const DravString value_too_big[] = {text("18446744073709551616")};
const DravString value_max[] = {text("18446744073709551615")};
const DravString value_empty[] = {text("")};
const DravString value_plus[] = {text("+")};
const DravString value_x[] = {text("x")};
const DravString three_values[] = {text("1"), text("x"), text("y")};
const DravMetadataType numeric[] = {DRAV_METADATA_TYPE_NUMERIC};
const DravMetadataType string_format[] = {DRAV_METADATA_TYPE_STRING};
// 7 lies outside the enumeration. The record can carry it all the same, so the check has to be
// made on the value.
const DravMetadataType unknown_format[] = {7};
const DravMetadataType three_formats[] = {DRAV_METADATA_TYPE_NUMERIC, DRAV_METADATA_TYPE_STRING,
                                          DRAV_METADATA_TYPE_STRING};
const std::uint32_t counts_1[] = {1};
const std::uint32_t counts_1_1[] = {1, 1};
const std::uint32_t counts_1_2[] = {1, 2};
const std::uint32_t counts_2_1[] = {2, 1};
// 1001 and 1000 bytes sit on either side of the limit for a branch name: the shorter one passes,
// the longer one is refused.
const std::string long_name(1001, 'n');
const std::string longest_name(1000, 'n');

template <std::size_t N>
DravStringArray strings(const DravString (&items)[N]) {
  // N comes from the array's type, so the length cannot drift from the contents. The result points
  // into `items` and copies nothing.
  return DravStringArray{items, N};
}
template <std::size_t N>
DravU32Array u32s(const std::uint32_t (&items)[N]) {
  return DravU32Array{items, N};
}
template <std::size_t N>
DravMetadataTypeArray formats(const DravMetadataType (&items)[N]) {
  return DravMetadataTypeArray{items, N};
}

// A metadata set's keys, values and formats, each from a static array.
template <class Args, std::size_t K, std::size_t V, std::size_t F>
std::function<void(void *)> metadata(const DravString (&keys)[K], const DravString (&values)[V],
                                     const DravMetadataType (&kinds)[F]) {
  // The captures are references, which is sound because callers pass the static arrays above; a
  // local array would be gone by the time the function runs. Unlike fill, the result is a real
  // closure, so it can serve any combination of arrays.
  return [&keys, &values, &kinds](void *record) {
    auto &a = *static_cast<Args *>(record);
    // The three lengths are set independently, which lets a case pass arrays that do not match.
    // three_keys with value_x and string_format gives 3, 1 and 1.
    a.keys = strings(keys);
    a.values = strings(values);
    a.formats = formats(kinds);
  };
}

// Builds the common error text for a refused metadata value: "abc" with "invalid numeric value"
// becomes "invalid arguments: invalid metadata value 'abc': invalid numeric value".
std::string invalid_value(std::string_view value, std::string_view why) {
  return "invalid arguments: invalid metadata value '" + std::string(value) + "': " + std::string(why);
}

// Returns the cases by value, each one a call, a record and the error expected from it. A case
// with code 0 and no text marks the accepted side of a rule, such as the name of exactly 1000
// bytes beside the one of 1001. The lambdas refer to static data only, so the list can be used
// after this function has returned.
std::vector<Refusal> refusals() {
  const std::string handle_gone = "storage handle is unknown or has been closed";
  std::vector<Refusal> out = {
      // Branch names and metadata.
      {"drav_branch_create", "empty name", {}, kInternal, "Invalid name"},
      {"drav_branch_create", "1001 bytes", fill<DravBranchCreateArgs>([](auto &a) { a.branch = text(long_name); }),
       kInternal, "Invalid name"},
      {"drav_branch_create", "1000 bytes",
       fill<DravBranchCreateArgs>([](auto &a) { a.branch = text(longest_name); }), 0, ""},
      {"drav_branch_create", "a non-zero id's text",
       fill<DravBranchCreateArgs>([](auto &a) { a.branch = text("0123456789abcdef0123456789ABCDEF"); }), kInternal,
       "Invalid name"},
      {"drav_branch_create", "the zero id's text",
       fill<DravBranchCreateArgs>([](auto &a) { a.branch = text("00000000000000000000000000000000"); }), 0, ""},
      {"drav_branch_metadata_clear", "built-in key",
       fill<DravBranchMetadataClearArgs>([](auto &a) { a.keys = strings(created_key); }), kInternal,
       "cannot clear built-in key 'created'"},
      {"drav_branch_metadata_set", "read-only key",
       metadata<DravBranchMetadataSetArgs>(name_key, value_x, string_format),
       kInternal, "cannot set read-only key 'name'"},
      {"drav_branch_metadata_set", "protect may be set",
       metadata<DravBranchMetadataSetArgs>(protect_key, value_x, string_format), 0, ""},
      {"drav_branch_metadata_set", "empty key", metadata<DravBranchMetadataSetArgs>(empty_key, value_x, string_format),
       kInternal, "metadata key cannot be empty"},
      {"drav_branch_metadata_set", "numeric abc", metadata<DravBranchMetadataSetArgs>(one_key, value_abc, numeric),
       kInvalidArguments, invalid_value("abc", "invalid numeric value")},
      {"drav_branch_metadata_set", "numeric +42", metadata<DravBranchMetadataSetArgs>(one_key, value_plus_42, numeric),
       0, ""},
      {"drav_branch_metadata_set", "numeric above 64 bits",
       metadata<DravBranchMetadataSetArgs>(one_key, value_too_big, numeric),
       kInvalidArguments, invalid_value("18446744073709551616", "invalid numeric value")},
      {"drav_branch_metadata_set", "numeric lone plus",
       metadata<DravBranchMetadataSetArgs>(one_key, value_plus, numeric),
       kInvalidArguments, invalid_value("+", "invalid numeric value")},
      {"drav_branch_metadata_set", "entries beyond the shortest array are ignored",
       metadata<DravBranchMetadataSetArgs>(three_keys, value_plus_42, numeric), 0, ""},
      // File calls.
      {"drav_file_dump", "address that does not parse",
       fill<DravFileDumpArgs>([](auto &a) { a.address = text("not-an-address"); }), kInternal,
       "invalid address for dump"},
      {"drav_file_dump", "address wins over an invalid path", fill<DravFileDumpArgs>([](auto &a) {
         // The address parses and the path lies outside any repository. The case counts as
         // passing, so the path must not be looked at when an address is given.
         a.address = text(some_address);
         a.path = text("/outside/of/everything");
       }),
       0, ""},
      {"drav_file_history", "revision and branch", fill<DravFileHistoryArgs>([](auto &a) {
         // Either field alone selects a starting point; together they contradict each other.
         // drav_revision_history has the same rule with a different text.
         a.revision = text("3");
         a.branch = text("main");
       }),
       kInternal, "Invalid options"},
      {"drav_file_metadata_set", "numeric with a minus sign", fill<DravFileMetadataSetArgs>([](auto &a) {
         // One path, one entry and a count of 1 line up, so the minus sign is the only thing left
         // to refuse.
         a.paths = strings(one_key);
         a.keys = strings(one_key);
         a.values = strings(value_minus_1);
         a.formats = formats(numeric);
         a.entries = u32s(counts_1);
       }),
       kInvalidArguments, invalid_value("-1", "invalid numeric value")},
      {"drav_file_metadata_set", "entries per path", fill<DravFileMetadataSetArgs>([](auto &a) {
         // The counts 2 and 1 share out the entries in order: a.txt gets k1 and k2, b.txt gets k3.
         // The sum of 3 equals the lengths of keys, values and formats, so the record passes.
         a.paths = strings(two_paths);
         a.keys = strings(three_keys);
         a.values = strings(three_values);
         a.formats = formats(three_formats);
         a.entries = u32s(counts_2_1);
       }),
       0, ""},
      {"drav_file_metadata_set", "one entry count missing", fill<DravFileMetadataSetArgs>([](auto &a) {
         // One count for two paths. The expected text speaks of the length and not of the sum,
         // although a sum of 1 would not match the three keys either, so the length is checked
         // first.
         a.paths = strings(two_paths);
         a.keys = strings(three_keys);
         a.values = strings(three_values);
         a.formats = formats(three_formats);
         a.entries = u32s(counts_1);
       }),
       kInvalidArguments, "invalid arguments: entries length (1) must match paths length (2)"},
      {"drav_file_metadata_set", "counts short of the entries", fill<DravFileMetadataSetArgs>([](auto &a) {
         // Here the number of counts is right, but 1 + 1 = 2 leaves the third entry without a
         // path.
         a.paths = strings(two_paths);
         a.keys = strings(three_keys);
         a.values = strings(three_values);
         a.formats = formats(three_formats);
         a.entries = u32s(counts_1_1);
       }),
       kInvalidArguments,
       "invalid arguments: entries sum (2) must match the number of keys (3), values (3) and formats (3)"},
      {"drav_file_metadata_set", "format outside the enumeration", fill<DravFileMetadataSetArgs>([](auto &a) {
         a.paths = strings(one_key);
         a.keys = strings(one_key);
         a.values = strings(value_x);
         a.formats = formats(unknown_format);
         a.entries = u32s(counts_1);
       }),
       kInvalidArguments, invalid_value("x", "unknown metadata format 7")},
      {"drav_file_obliterate", "address that does not parse",
       fill<DravFileObliterateArgs>([](auto &a) { a.address = text("nope"); }), kNotFound,
       "revision not found: nope"},
      {"drav_file_write", "address that does not parse",
       fill<DravFileWriteArgs>([](auto &a) { a.address = text("nope"); }), kNotFound, "revision not found: nope"},
      // File dependencies: how sources, dependencies and tags line up.
      {"drav_file_dependency_add", "tag counts without dependency counts",
       fill<DravFileDependencyAddArgs>([](auto &a) {
         // Tags are counted per dependency, so tag counts mean nothing until the dependencies have
         // been shared out by counts of their own.
         a.paths = strings(one_key);
         a.dependencies = strings(two_paths);
         a.tags = strings(one_key);
         a.tag_counts = u32s(counts_1);
       }),
       kInternal, "tag_counts cannot be populated when dep_counts is empty"},
      {"drav_file_dependency_add", "dependency counts 1 and 2", fill<DravFileDependencyAddArgs>([](auto &a) {
         // a.txt gets the first dependency, b.txt the next two; 1 + 2 = 3 uses up the list
         // exactly.
         a.paths = strings(two_paths);
         a.dependencies = strings(three_paths);
         a.dep_counts = u32s(counts_1_2);
       }),
       0, ""},
      {"drav_file_dependency_add", "dependency counts 1 and 1 for three", fill<DravFileDependencyAddArgs>([](auto &a) {
         // The same arrays with the counts 1 and 1 cover only two of the three dependencies.
         a.paths = strings(two_paths);
         a.dependencies = strings(three_paths);
         a.dep_counts = u32s(counts_1_1);
       }),
       kInternal, "dep_counts sum (2) must match dependencies length (3)"},
      {"drav_file_dependency_add", "tag counts for too few dependencies",
       fill<DravFileDependencyAddArgs>([](auto &a) {
         // Several things disagree at once: there are two dependency counts for one path, their
         // sum is 3 for two dependencies, and there is one tag count for both. The expected text
         // names the first of these, which fixes the order of the checks.
         a.paths = strings(one_key);
         a.dependencies = strings(two_paths);
         a.tags = strings(one_key);
         a.dep_counts = u32s(counts_2_1);
         a.tag_counts = u32s(counts_1);
       }),
       kInternal, "dep_counts length (2) must match paths length (1)"},
      {"drav_file_dependency_remove", "tag counts per dependency", fill<DravFileDependencyRemoveArgs>([](auto &a) {
         // The single dependency count matches the single path, so the length check passes and the
         // sum is next: 1 against two dependencies. The tag count, 1 for three tags, is wrong too
         // but must not be reported first.
         a.paths = strings(one_key);
         a.dependencies = strings(two_paths);
         a.tags = strings(three_keys);
         a.tag_counts = u32s(counts_1);
         a.dep_counts = u32s(counts_1);
       }),
       kInternal, "dep_counts sum (1) must match dependencies length (2)"},
      {"drav_file_dependency_remove", "tag sum", fill<DravFileDependencyRemoveArgs>([](auto &a) {
         // The tag counts add up to 3 for two tags, yet the dependency counts are checked before
         // them, and two counts for one path is what the case expects to see.
         a.paths = strings(one_key);
         a.dependencies = strings(two_paths);
         a.tags = strings(two_paths);
         a.dep_counts = u32s(counts_2_1);
         a.tag_counts = u32s(counts_1_2);
       }),
       kInternal, "dep_counts length (2) must match paths length (1)"},
      // Repository and revision calls.
      {"drav_repository_clone", "virtually", fill<DravRepositoryCloneArgs>([](auto &a) { a.virtually = 1; }),
       kInternal, "Operation not supported: Virtual repositories not yet supported on this platform"},
      {"drav_repository_config_get", "unknown key",
       fill<DravRepositoryConfigGetArgs>([](auto &a) { a.key = text("remote"); }), kInternal,
       "Invalid repository path"},
      {"drav_repository_config_get", "identity",
       fill<DravRepositoryConfigGetArgs>([](auto &a) { a.key = text("identity"); }), 0, ""},
      {"drav_repository_metadata_clear", "built-in key",
       fill<DravRepositoryMetadataClearArgs>([](auto &a) { a.keys = strings(description_key); }), kInternal,
       "cannot clear built-in key 'description'"},
      {"drav_repository_metadata_set", "read-only key",
       metadata<DravRepositoryMetadataSetArgs>(name_key, value_x, string_format),
       kInternal, "cannot set read-only key 'name'"},
      {"drav_repository_metadata_set", "key that is not UTF-8",
       metadata<DravRepositoryMetadataSetArgs>(bad_utf8_key, value_x, string_format),
       kInternal, "invalid key encoding"},
      {"drav_repository_metadata_set", "description may be set",
       metadata<DravRepositoryMetadataSetArgs>(description_key, value_max, numeric), 0, ""},
      {"drav_repository_metadata_set", "fewer values than keys",
       metadata<DravRepositoryMetadataSetArgs>(three_keys, value_x, string_format),
       kInvalidArguments, "invalid arguments: values (1) and formats (1) must hold one element per key (3)"},
      {"drav_repository_store_immutable_query", "address that does not parse",
       fill<DravRepositoryStoreImmutableQueryArgs>([](auto &a) { a.address = text("zz"); }), kInternal,
       "Invalid address"},
      {"drav_revision_find", "nothing to find", {}, kInternal, "no revision specified"},
      {"drav_revision_find", "a key without a number",
       fill<DravRevisionFindArgs>([](auto &a) { a.key = text("message"); }), 0, ""},
      {"drav_revision_history", "revision and branch", fill<DravRevisionHistoryArgs>([](auto &a) {
         a.revision = text("HEAD");
         a.branch = text("main");
       }),
       kInternal, "cannot specify both revision and branch in history options"},
      {"drav_revision_metadata_set", "empty numeric text",
       metadata<DravRevisionMetadataSetArgs>(one_key, value_empty, numeric),
       kInvalidArguments, invalid_value("", "invalid numeric value")},
      {"drav_revision_metadata_set", "arrays of different lengths",
       metadata<DravRevisionMetadataSetArgs>(three_keys, three_values, numeric),
       kInvalidArguments, "invalid arguments: keys (3), values (3) and formats (1) must have the same length"},
      // Storage handles.
      {"drav_storage_open", "in memory without the flag", {}, kInternal,
       "`repository_path` non-empty requires `in_memory == 0`; `repository_path` empty requires `in_memory == 1`"},
      {"drav_storage_open", "a path and in memory", fill<DravStorageOpenArgs>([](auto &a) {
         // The path and the flag exclude each other, and one of them is required. The case above
         // with neither and this one with both expect the same text.
         a.repository_path = text("/tmp/repo");
         a.in_memory = 1;
       }),
       kInternal,
       "`repository_path` non-empty requires `in_memory == 0`; `repository_path` empty requires `in_memory == 1`"},
      {"drav_storage_open", "local and remote", fill<DravStorageOpenArgs>([](auto &a) { a.in_memory = 1; }), kInternal,
       "open with `globals.local=1` and `globals.remote=1` is not allowed; the bound state cannot be both "
       "local-only and remote-only",
       [](drav_globals_t &g) { g.local = g.remote = 1; }},
      {"drav_storage_open", "remote without a remote", fill<DravStorageOpenArgs>([](auto &a) { a.in_memory = 1; }),
       kInternal, "`globals.remote=1` requires `has_remote_config != 0`", [](drav_globals_t &g) { g.remote = 1; }},
      {"drav_storage_open", "remote configuration without a URL", fill<DravStorageOpenArgs>([](auto &a) {
         // A remote configuration that is announced must have a URL. in_memory is set so that the
         // rule about the path is already satisfied.
         a.in_memory = 1;
         a.has_remote_config = 1;
       }),
       kInternal, "`remote_config.remote_url` must be non-empty when `has_remote_config != 0`"},
      {"drav_storage_open", "an empty URL without a remote configuration",
       fill<DravStorageOpenArgs>([](auto &a) { a.in_memory = 1; }), 0, ""},
      {"drav_storage_close", "handle 0", {}, kInternal, "storage handle is unknown or already closed"},
      {"drav_storage_put", "local and remote on the call",
       fill<DravStoragePutArgs>([](auto &a) { a.handle.handle_id = 1; }), kInternal,
       "per-call `globals.local=1` with `globals.remote=1` is not allowed; the call cannot be both local-only and "
       "remote-only",
       [](drav_globals_t &g) { g.local = g.remote = 1; }},
      {"drav_storage_upload", "offline", fill<DravStorageUploadArgs>([](auto &a) { a.handle.handle_id = 1; }),
       kInternal, "upload incompatible with `offline`/`local` flag set on handle or call",
       [](drav_globals_t &g) { g.offline = 1; }},
      {"drav_storage_upload", "local", fill<DravStorageUploadArgs>([](auto &a) { a.handle.handle_id = 1; }),
       kInternal, "upload incompatible with `offline`/`local` flag set on handle or call",
       [](drav_globals_t &g) { g.local = 1; }},
  };
  // Handle 0 names no handle, for every call on a handle.
  for (const char *call : {"drav_storage_copy", "drav_storage_flush", "drav_storage_get", "drav_storage_get_file",
                           "drav_storage_get_metadata", "drav_storage_obliterate", "drav_storage_put",
                           "drav_storage_put_file", "drav_storage_upload"}) {
    // Uses an empty fill, so the handle id is the zero of a fresh record. drav_storage_close is
    // not in this list because it words its error differently and has its own case above.
    out.push_back({call, "handle 0", {}, kInternal, handle_gone});
  }
  return out;
}

TEST_F(Calls, RefusalsThatFollowFromTheRecord) {
  for (const Refusal &refusal : refusals()) {
    const CallRow &row = row_of(refusal.call);
    if (row.available) continue;  // tested with its operation
    drav_globals_t globals{};
    // The globals are changed once per case; both forms then run with the same values.
    if (refusal.globals) refusal.globals(globals);
    for (Form form : {Form::blocking, Form::async}) {
      SCOPED_TRACE(refusal.what);
      const Outcome outcome = run(row, form, refusal.prepare, globals);
      // No expected text means that the record passes its checks, so the call goes on to the point
      // where it reports its missing operation.
      if (refusal.text.empty()) {
        expect_failure(outcome, row, form, -1, not_available(row));
      } else {
        expect_failure(outcome, row, form, refusal.code, refusal.text);
      }
    }
  }
}

// Storage open takes a directory only when it holds a repository (".drav", or ".zorq").
TEST_F(Calls, StorageOpenNeedsARepositoryDirectory) {
  // Declared first so that the directory is still there while the rest of the test uses paths
  // inside it.
  const drav_test::TempDir dir("drav-calls");
  const std::string root = dir.path().string();
  const CallRow &row = row_of("drav_storage_open");
  static std::string path;
  // Nothing creates "sub", so the path has to be cleaned as text; asking the file system to follow
  // it would fail. The error below is expected to name the cleaned root.
  path = root + "/sub/..";  // cleaned to the root itself
  const auto open_path = fill<DravStorageOpenArgs>([](auto &a) { a.repository_path = text(path); });

  expect_failure(run(row, Form::blocking, open_path), row, Form::blocking, 1,
                 "invalid arguments: no drav repository at " + root + " (missing .drav)");
  // With the metadata directory and its configuration the stores open, and the handle closes.
  ASSERT_EQ(mkdir((root + "/.drav").c_str(), 0700), 0);
  // An empty configuration file is enough for the open to succeed, so nothing is written to it.
  FILE *config = std::fopen((root + "/.drav/config.toml").c_str(), "w");
  ASSERT_NE(config, nullptr);
  std::fclose(config);
  // The export is called directly here because run keeps only error, completion and end events and
  // would drop the one that carries the handle.
  EventRecorder opened;
  DravStorageOpenArgs args{};
  args.repository_path = text(path);
  drav_globals_t globals{};
  ASSERT_EQ(drav_storage_open(&globals, &args, opened.user_data(), &EventRecorder::callback), 0u);
  std::uint64_t handle = 0;
  for (const auto &seen : opened.events()) {
    if (seen.kind == DRAV_EVENT_STORAGE_OPEN) handle = seen.number;
  }
  // 0 doubles as "no event seen", which works because 0 is never accepted as a handle.
  ASSERT_NE(handle, 0u);
  EventRecorder closed;
  DravStorageCloseArgs close{};
  close.handle.handle_id = handle;
  EXPECT_EQ(drav_storage_close(&globals, &close, closed.user_data(), &EventRecorder::callback), 0u);
}

// File hash reads its paths from disk: each must be an existing regular file.
TEST_F(Calls, FileHashNeedsRegularFiles) {
  const drav_test::TempDir dir("drav-calls");
  // Static because the prepare lambda below cannot capture and the record only points to the text.
  // They are assigned on every run, after the directory's name is known.
  static std::string file, missing, directory;
  directory = dir.path().string();
  file = directory + "/a.txt";
  missing = directory + "/missing.txt";
  FILE *out = std::fopen(file.c_str(), "w");
  ASSERT_NE(out, nullptr);
  std::fclose(out);
  const CallRow &row = row_of("drav_file_hash");
  if (row.available) GTEST_SKIP() << "tested with its operation (file/query_calls_test.cpp)";
  struct Case {
    // The first path is the good file in each case and only the second changes, so a check that
    // stopped after the first element would be noticed.
    const std::string *second;
    std::string error;
  };
  for (const Case &c : {Case{&file, ""}, Case{&missing, "invalid arguments: path does not exist or is not accessible"},
                        Case{&directory, "invalid arguments: path is not a file"}}) {
    static DravString paths[2];
    // The array is refilled for each case before the record is prepared, as the lambda reads it
    // only when run calls it.
    paths[0] = text(file);
    paths[1] = text(*c.second);
    const auto prepare = fill<DravFileHashArgs>([](auto &a) { a.paths = {paths, 2}; });
    for (Form form : {Form::blocking, Form::async}) {
      SCOPED_TRACE(*c.second);
      if (c.error.empty()) {
        expect_failure(run(row, form, prepare), row, form, -1, not_available(row));
      } else {
        expect_failure(run(row, form, prepare), row, form, kInvalidArguments, c.error);
      }
    }
  }
}

// ---- Copies ------------------------------------------------------------------------------------

// The `_async` form copies strings, arrays and nested records deep before it returns: the
// caller's buffers are overwritten at once, and the call still logs the values passed.
TEST_F(Calls, AsyncFormsKeepDeepCopiesOfTheirRecords) {
  DravLogConfigureArgs log{};
  ASSERT_EQ(drav_log_configure(&log), 0u);
  // A repository for the calls that log their arguments only once they have found one.
  const drav_test::TempDir repository_dir("drav-calls-copies");
  const std::string repository_path = repository_dir.path().string();
  const std::string repository_url = "copies";
  {
    drav_globals_t globals{};
    globals.repository_path = text(repository_path);
    // The repository is created offline, and the calls below work on it with the same flag.
    globals.offline = 1;
    DravRepositoryCreateArgs args{};
    args.repository_url = text(repository_url);
    EventRecorder created;
    ASSERT_EQ(drav_repository_create(&globals, &args, created.user_data(), &EventRecorder::callback), 0u);
  }
  // A storage call logs its arguments only on a handle that is open.
  static std::uint64_t storage_handle = 0;
  {
    drav_globals_t globals{};
    DravStorageOpenArgs args{};
    args.in_memory = 1;
    EventRecorder opened;
    ASSERT_EQ(drav_storage_open(&globals, &args, opened.user_data(), &EventRecorder::callback), 0u);
    // The handle arrives only in an event, since the return value is the status. The in-memory
    // store stays open, because the storage case below needs a live handle to reach its argument
    // line.
    for (const auto &seen : opened.events()) {
      if (seen.kind == DRAV_EVENT_STORAGE_OPEN) storage_handle = seen.number;
    }
    ASSERT_NE(storage_handle, 0u);
  }

  struct Case {
    const char *call;
    std::function<void(void *, std::vector<std::string> &)> prepare;  // fills from the caller's buffers
    // The record as the log is expected to print it. The whole line is compared, so a single
    // changed character in any copied field shows up.
    std::string arguments;
  };
  const std::vector<Case> cases = {
      {"drav_branch_metadata_set",
       [](void *record, std::vector<std::string> &texts) {
         auto &a = *static_cast<DravBranchMetadataSetArgs *>(record);
         // The texts go into the vector before any pointer is taken, since filling it afterwards
         // would move them. Index 0 is the branch, 1 to 3 are the keys and 4 to 6 the values,
         // which pairs size with 42, owner with kim and note with hello.
         texts = {"release/1", "size", "owner", "note", "42", "kim", "hello"};
         static DravString items[7];
         for (std::size_t i = 0; i < 7; ++i) items[i] = text(texts[i]);
         static DravMetadataType kinds[3];
         kinds[0] = DRAV_METADATA_TYPE_NUMERIC;
         kinds[1] = kinds[2] = DRAV_METADATA_TYPE_STRING;
         a.branch = items[0];
         a.keys = {items + 1, 3};
         a.values = {items + 4, 3};
         a.formats = {kinds, 3};
       },
       "DravBranchMetadataSetArgs { branch: release/1, keys: [size, owner, note], values: [42, kim, hello], "
       "formats: [Numeric, String, String] }"},
      {"drav_storage_get_file",
       [](void *record, std::vector<std::string> &texts) {
         auto &a = *static_cast<DravStorageGetFileArgs *>(record);
         texts = {"out/one.bin", "out/two.bin"};
         static DravStorageGetFileItem items[2];
         // The items are static, so they are reset before being filled and keep nothing from an
         // earlier use. Each holds a string of its own, which makes this the case for nested
         // records: copying the array alone would leave the paths pointing at the caller's text.
         items[0] = DravStorageGetFileItem{};
         items[0].id = 11;
         items[0].path = text(texts[0]);
         items[1] = DravStorageGetFileItem{};
         items[1].id = 12;
         items[1].path = text(texts[1]);
         items[1].local_cache = 1;
         a.handle.handle_id = storage_handle;
         a.items = {items, 2};
       },
       "DravStorageGetFileArgs { handle: DravStore { handle_id: " + std::to_string(storage_handle) +
           " }, items: [DravStorageGetFileItem { id: 11, path: out/one.bin }, DravStorageGetFileItem { id: 12, "
           "path: out/two.bin }] }"},
      {"drav_branch_merge_into",
       [](void *record, std::vector<std::string> &texts) {
         auto &a = *static_cast<DravBranchMergeIntoArgs *>(record);
         // The length 9 counts the zero byte in the middle, which a plain literal would end at.
         // The expected text carries the `s` suffix for the same reason.
         texts = {"release", "merge it", std::string("links/a\0b", 9)};
         a.branch = text(texts[0]);
         // Multiplying by 17 repeats the hex digit: 1 gives 17, or 0x11, and 15 gives 255, or
         // 0xff. The printed id then runs from 00 to ff, and a swapped or missing byte is easy to
         // see.
         for (std::uint8_t i = 0; i < 16; ++i) a.branch_id.bytes[i] = static_cast<std::uint8_t>(i * 17);
         a.message = text(texts[1]);
         a.link = text(texts[2]);
         a.ignore_links = 1;
       },
       "DravBranchMergeIntoArgs { branch: release, branch_id: 00112233445566778899aabbccddeeff, "
       "message: merge it, link: links/a\0b, ignore_links: 1 }"s},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.call);
    const CallRow &row = row_of(c.call);
    EventRecorder recorder;
    {
      // The texts and the record live only in this block, so by the time the recorder is asked for
      // its lines they have been overwritten and freed.
      std::vector<std::string> texts;
      auto record = std::make_unique<RecordBuffer>(row);
      c.prepare(record->get(), texts);
      drav_globals_t globals{};
      globals.repository_path = text(repository_path);
      globals.offline = 1;
      row.async(&globals, record->get(), recorder.user_data(), &EventRecorder::callback);
      // Each text is replaced by as many # characters, so a kept pointer would print # signs with
      // the right length. The record is overwritten after that, which covers its own fields as
      // well.
      for (auto &t : texts) t.assign(t.size(), '#');
      std::memset(record->get(), 0xA5, record->words.size() * 8);
    }
    // Waits outside the block on purpose, so that the call may still be running while the caller's
    // memory goes away.
    ASSERT_TRUE(recorder.wait_for_end());
    const auto logs = recorder.log_messages();
    const std::string wanted = "Command arguments: " + c.arguments;
    bool found = false;
    // The arguments line may stand anywhere among the logged lines, so each is compared. If none
    // matches, the lines that were logged are added to the failure, where a difference in one
    // field can be read off.
    for (const auto &line : logs) found = found || line == wanted;
    EXPECT_TRUE(found) << "no log line " << wanted;
    if (!found) {
      for (const auto &line : logs) ADD_FAILURE() << "logged: " << line;
    }
  }
}

}  // namespace
