// Records a caller hands over that cannot be read: the call ends with an error event naming
// the field, its completion with status 1 and the end of events, in both forms, instead of
// crashing or stopping the process. The process-wide calls return their failure value.
#include "drav.h"
#include "drav_test/temp_dir.h"
#include "event_recorder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

// 2^62 is 4611686018427387904, the number that several expected texts below spell out in digits,
// so a different shift means changing those strings as well.
constexpr std::uint64_t huge = std::uint64_t{1} << 62;

struct BadCall {
  const char *name;
  // Makes the call in the blocking or the `_async` form; the blocking form's status, or 0.
  std::function<uint32_t(const drav_globals_t *globals, std::uint64_t user_data, DravCallback callback, bool async)>
      call;
  // Matched as a substring by expect_refused, so a row may give only the telling part of the
  // message.
  const char *field;  // what the error text names
};

template <class Args>
using Blocking = uint32_t (*)(const drav_globals_t *, const Args *, uint64_t, DravCallback);
template <class Args>
using Async = void (*)(const drav_globals_t *, const Args *, uint64_t, DravCallback);

// Args is named explicitly at each use, because it cannot be deduced from a lambda passed for the
// std::function parameter. The result captures by value, since it is called long after these
// parameters are gone.
template <class Args>
auto with_args(Blocking<Args> blocking, Async<Args> async, std::function<void(Args &)> fill, bool null_args = false) {
  return [=](const drav_globals_t *globals, std::uint64_t user_data, DravCallback callback, bool in_background) {
    Args args{};
    fill(args);
    // With null_args the record is still built and filled, but the call gets a null pointer in its
    // place.
    const Args *pointer = null_args ? nullptr : &args;
    if (!in_background) return blocking(globals, pointer, user_data, callback);
    // The record is a local of this lambda and dies on return, perhaps while the call still runs,
    // so a row works only if the async form needs nothing from it after returning.
    async(globals, pointer, user_data, callback);
    // The suffix matters: the return type is deduced from both returns, and a plain 0 would be an
    // int that does not match the uint32_t above.
    return 0u;
  };
}

const char text[] = "some/path";
// sizeof counts the terminating zero, so "some/path" gives 10 - 1 = 9 bytes.
const DravString good{text, sizeof text - 1};

// A row breaks one field and leaves the rest of its record zeroed, so the expected text can only
// come from that field.
std::vector<BadCall> bad_calls() {
  return {
      {"null argument record",
       with_args<DravLinkRemoveArgs>(drav_link_remove, drav_link_remove_async, [](DravLinkRemoveArgs &) {}, true),
       "DravLinkRemoveArgs is a null pointer"},
      {"string with a null pointer and bytes",
       with_args<DravLinkRemoveArgs>(drav_link_remove, drav_link_remove_async,
                                     [](DravLinkRemoveArgs &a) { a.link_path = DravString{nullptr, 5}; }),
       "DravLinkRemoveArgs.link_path is a string of 5 bytes with a null pointer"},
      {"string longer than any address space",
       with_args<DravLinkRemoveArgs>(drav_link_remove, drav_link_remove_async,
                                     [](DravLinkRemoveArgs &a) { a.link_path = DravString{text, huge}; }),
       "DravLinkRemoveArgs.link_path is a string of 4611686018427387904 bytes"},
      {"array longer than any address space",
       with_args<DravFileStageArgs>(drav_file_stage, drav_file_stage_async,
                                    [](DravFileStageArgs &a) { a.paths = DravStringArray{&good, huge}; }),
       "DravFileStageArgs.paths is an array of 4611686018427387904 elements"},
      {"array element with a null pointer and bytes",
       with_args<DravFileStageArgs>(drav_file_stage, drav_file_stage_async,
                                    [](DravFileStageArgs &a) {
                                      // Static because the record keeps a pointer to the array
                                      // after this lambda has returned and before the call is
                                      // made. The readable first element makes the error prove
                                      // that it names the right index, 1.
                                      static const DravString paths[] = {good, DravString{nullptr, 3}};
                                      a.paths = DravStringArray{paths, 2};
                                    }),
       "DravFileStageArgs.paths[1] is a string of 3 bytes with a null pointer"},
      {"string inside an array of records",
       with_args<DravStoragePutFileArgs>(drav_storage_put_file, drav_storage_put_file_async,
                                         [](DravStoragePutFileArgs &a) {
                                           // Static for the same reason as the path array above:
                                           // the item must still exist when the call reads the
                                           // record. Running the row twice just stores the same
                                           // path again.
                                           static DravStoragePutFileItem item{};
                                           item.path = DravString{text, huge};
                                           a.items = DravStoragePutFileItemArray{&item, 1};
                                         }),
       "DravStoragePutFileArgs.items[0].path is a string of 4611686018427387904 bytes"},
  };
}

class BadArguments : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("DRAV_USE_SERVICE");
    // globals_ points into the bytes of path_, so path_ is a member and must not be changed once
    // the pointer is taken.
    path_ = folder_.path().string();
    globals_.repository_path = DravString{path_.data(), path_.size()};
  }

  // The call ended as a refused one: an error event with code 1 naming the field, the
  // completion with status 1 and the end of events, nothing else.
  static void expect_refused(EventRecorder &events, const std::string &field) {
    const auto seen = events.frame_events();
    // Guards the indexing below. A failure here leaves only this helper, and the calling test
    // carries on.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].kind, DRAV_EVENT_ERROR);
    EXPECT_EQ(seen[0].code, 1);
    EXPECT_NE(seen[0].text.find(field), std::string::npos) << seen[0].text;
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix check.
    EXPECT_EQ(seen[0].text.rfind("invalid arguments: ", 0), 0u) << seen[0].text;
    EXPECT_EQ(seen[1].kind, DRAV_EVENT_COMPLETION);
    EXPECT_EQ(seen[1].number, 1u);
    EXPECT_EQ(seen[2].kind, DRAV_EVENT_END);
  }

  drav_test::TempDir folder_{"drav-bad-arguments"};
  std::string path_;
  drav_globals_t globals_{};
};

TEST_F(BadArguments, ArgumentRecordsThatCannotBeReadAreRefusedInBothForms) {
  for (const BadCall &bad : bad_calls()) {
    SCOPED_TRACE(bad.name);
    EventRecorder blocking;
    // The blocking form has delivered its events by the time it returns, so they are checked
    // without waiting.
    EXPECT_EQ(bad.call(&globals_, blocking.user_data(), &EventRecorder::callback, false), 1u);
    expect_refused(blocking, bad.field);

    EventRecorder background;
    // The result is ignored because with_args returns a constant 0 for this form; the outcome
    // shows only in the events.
    bad.call(&globals_, background.user_data(), &EventRecorder::callback, true);
    ASSERT_TRUE(background.wait_for_end());
    expect_refused(background, bad.field);
  }
}

TEST_F(BadArguments, GlobalsThatCannotBeReadAreRefused) {
  // Each bad record is a copy of the fixture's readable one with a single field spoiled, so
  // nothing else can cause the refusal.
  drav_globals_t null_path = globals_;
  null_path.repository_path = DravString{nullptr, 12};
  drav_globals_t huge_identity = globals_;
  huge_identity.identity = DravString{text, huge};
  struct Case {
    const char *name;
    const drav_globals_t *globals;
    const char *field;
  } cases[] = {
      {"null globals", nullptr, "the globals record is a null pointer"},
      {"null path with bytes", &null_path, "drav_globals_t.repository_path is a string of 12 bytes with a null pointer"},
      {"identity longer than any address space", &huge_identity, "drav_globals_t.identity is a string of"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EventRecorder blocking;
    // The argument record is null here too, yet the expected error names the globals.
    EXPECT_EQ(drav_link_list(c.globals, nullptr, blocking.user_data(), &EventRecorder::callback), 1u);
    expect_refused(blocking, c.field);
    EventRecorder background;
    drav_link_list_async(c.globals, nullptr, background.user_data(), &EventRecorder::callback);
    ASSERT_TRUE(background.wait_for_end());
    expect_refused(background, c.field);
  }
  // Without a callback the refusal still shows in the status.
  EXPECT_EQ(drav_link_list(nullptr, nullptr, 0, nullptr), 1u);
}

TEST(BadProcessWideArguments, ReturnTheirFailureValue) {
  EXPECT_EQ(drav_log_configure(nullptr), 1u);
  DravLogConfigureArgs null_folder{};
  null_folder.file_logging = 1;
  null_folder.folder = DravString{nullptr, 4};
  EXPECT_EQ(drav_log_configure(&null_folder), 1u);
  DravLogConfigureArgs huge_prefix{};
  // file_logging stays 0 in this record, so an unreadable prefix must be refused by itself.
  huge_prefix.prefix = DravString{text, huge};
  EXPECT_EQ(drav_log_configure(&huge_prefix), 1u);
  // Zero is the failure value here, whereas the calls above report failure with 1.
  EXPECT_EQ(drav_event_type(nullptr), 0u);
}

}  // namespace
