// Errors whose text stays as callers match it, but cannot say what went wrong, through the
// public header: the call sends, just before its error event, one log event at Error with the
// target "drav::detail" that names the path, the field to set or the rule broken, whether or
// not logging was configured.
#include "drav.h"
#include "drav_test/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

DravString text(const std::string &s) { return DravString{s.data(), s.size()}; }
std::string str(const DravString &s) { return s.len == 0 ? std::string() : std::string(s.ptr, s.len); }

// What a call sent, in order: a line per log event of the detail target and per error event.
struct Sent {
  std::mutex mu;
  std::vector<std::string> lines;  // "detail <message>" / "error <code> <message>"

  static void callback(const DravEvent *event, std::uint64_t user_data) {
    auto *self = reinterpret_cast<Sent *>(user_data);
    std::lock_guard guard(self->mu);
    if (event->kind == DRAV_EVENT_LOG && str(event->data.log.target) == "drav::detail") {
      EXPECT_EQ(event->data.log.level, DRAV_LOG_LEVEL_ERROR);
      self->lines.push_back("detail " + str(event->data.log.message));
    } else if (event->kind == DRAV_EVENT_ERROR) {
      self->lines.push_back("error " + std::to_string(event->data.error.code) + " " +
                            str(event->data.error.message));
    }
  }
  std::uint64_t user_data() { return reinterpret_cast<std::uint64_t>(this); }
};

// A working copy on disk alone, with a first revision holding Notes.txt.
class WorkingCopy {
 public:
  WorkingCopy() : path_(dir_.path().string()) {
    globals_.repository_path = text(path_);
    globals_.offline = 1;
    DravRepositoryCreateArgs create{};
    const std::string name = "details";
    create.repository_url = text(name);
    EXPECT_EQ(drav_repository_create(&globals_, &create, 0, nullptr), 0u);
    write("Notes.txt", "first line\n");
    EXPECT_EQ(stage({path_}, nullptr, 1), 0u);
    EXPECT_EQ(commit("Add the notes"), 0u);
  }
  const fs::path root() const { return dir_.path(); }
  void write(const std::string &relative, const std::string &content) {
    fs::create_directories((root() / relative).parent_path());
    std::ofstream(root() / relative, std::ios::binary) << content;
  }
  // A stage with its record zeroed but for the paths (and `scan`), as a newcomer's first is.
  std::uint32_t stage(const std::vector<std::string> &paths, Sent *sent = nullptr, std::uint8_t scan = 0) {
    std::vector<DravString> list;
    for (const std::string &p : paths) list.push_back(text(p));
    DravFileStageArgs args{};
    args.paths = DravStringArray{list.data(), list.size()};
    args.scan = scan;
    return drav_file_stage(&globals_, &args, sent ? sent->user_data() : 0, sent ? &Sent::callback : nullptr);
  }
  std::uint32_t commit(const std::string &message) {
    DravRevisionCommitArgs args{};
    args.message = text(message);
    return drav_revision_commit(&globals_, &args, 0, nullptr);
  }
  const drav_globals_t &globals() const { return globals_; }
  const std::string &path() const { return path_; }

 private:
  drav_test::TempDir dir_{"drav-detail"};
  std::string path_;
  drav_globals_t globals_{};
};

struct Case {
  const char *name;
  std::function<std::uint32_t(WorkingCopy &, Sent &)> call;
  std::string error;                   // the error event: code, then the text as callers match it
  std::vector<std::string> detail_has;  // what the detail names
};

std::function<std::uint32_t(WorkingCopy &, Sent &)> create_branch(std::string name) {
  return [name](WorkingCopy &wc, Sent &sent) {
    DravBranchCreateArgs args{};
    args.branch = text(name);
    return drav_branch_create(&wc.globals(), &args, sent.user_data(), &Sent::callback);
  };
}

std::vector<Case> cases() {
  return {
      {"stage of a file renamed in letter case only",
       [](WorkingCopy &wc, Sent &sent) {
         fs::rename(wc.root() / "Notes.txt", wc.root() / "notes.txt");
         return wc.stage({(wc.root() / "notes.txt").string()}, &sent);
       },
       "error -1 A name case mismatch was detected",
       {"\"Notes.txt\"", "\"notes.txt\" on disk", "case_change", "1 to keep", "2 to stage the rename"}},
      {"stage of two names that differ only in letter case",
       [](WorkingCopy &wc, Sent &sent) {
         wc.write("docs/Readme.md", "one");
         wc.write("docs/README.md", "two");
         return wc.stage({(wc.root() / "docs").string()}, &sent);
       },
       "error -1 A name case mismatch was detected",
       {"\"docs/README.md\"", "\"docs/Readme.md\"", "rename or remove"}},
      {"branch create with an empty name", create_branch(""), "error -1 creating branch: Invalid name",
       {"the name is empty", "1 to 1000 bytes of UTF-8 text", "branch field of DravBranchCreateArgs"}},
      {"branch create with a name of 1001 bytes", create_branch(std::string(1001, 'n')),
       "error -1 creating branch: Invalid name", {"1001 bytes long", "1 to 1000 bytes"}},
      {"branch create with the text of a branch id", create_branch("0123456789abcdef0123456789ABCDEF"),
       "error -1 creating branch: Invalid name", {"is the text of a branch id", "32 hexadecimal digits"}},
      {"merge start with no branch",
       [](WorkingCopy &wc, Sent &sent) {
         DravBranchMergeStartArgs args{};
         return drav_branch_merge_start(&wc.globals(), &args, sent.user_data(), &Sent::callback);
       },
       "error 101 branch not found: ",
       {"no branch was named", "branch field of DravBranchMergeStartArgs is empty"}},
      {"merge into with no branch",
       [](WorkingCopy &wc, Sent &sent) {
         DravBranchMergeIntoArgs args{};
         return drav_branch_merge_into(&wc.globals(), &args, sent.user_data(), &Sent::callback);
       },
       "error 101 branch not found: ",
       {"no branch was named", "branch field of DravBranchMergeIntoArgs is empty"}},
      {"switch with no branch",
       [](WorkingCopy &wc, Sent &sent) {
         DravBranchSwitchArgs args{};
         return drav_branch_switch(&wc.globals(), &args, sent.user_data(), &Sent::callback);
       },
       "error 101 branch not found: ",
       {"no branch was named", "branch field of DravBranchSwitchArgs is empty"}},
  };
}

// Each failure keeps its text and code, and is preceded by exactly one detail that names what
// the text leaves out.
void expect_detail_before_error(bool logging_configured) {
  if (logging_configured) {
    DravLogConfigureArgs config{};
    ASSERT_EQ(drav_log_configure(&config), 0u);
  }
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    WorkingCopy wc;
    Sent sent;
    EXPECT_EQ(c.call(wc, sent), 1u);
    EXPECT_EQ(sent.lines.size(), 2u) << ::testing::PrintToString(sent.lines);
    EXPECT_EQ(sent.lines.back(), c.error);
    if (sent.lines.size() != 2 || sent.lines[0].rfind("detail ", 0) != 0) {
      ADD_FAILURE() << "no detail before the error";
      continue;
    }
    for (const std::string &part : c.detail_has) EXPECT_NE(sent.lines[0].find(part), std::string::npos) << part;
  }
}

TEST(ErrorDetail, ComesBeforeTheErrorWithoutLoggingConfigured) { expect_detail_before_error(false); }

TEST(ErrorDetail, ComesOnceWithLoggingConfigured) { expect_detail_before_error(true); }

}  // namespace
