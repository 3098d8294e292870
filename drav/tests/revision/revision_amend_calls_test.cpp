// The revision amend call through the public header: the current revision's message and
// committer are rewritten into a new revision with the same number and parents, which becomes
// the branch's latest and the working copy's current revision; an empty message keeps the
// message; the author stays once recorded; a staged state prepared before the amend still
// commits on top of the amended revision.
#include "../file/file_call_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>

namespace {

using namespace file_test;

using Hash32 = std::array<std::uint8_t, 32>;

Hash32 hash_of(const std::uint8_t *bytes) {
  Hash32 h;
  std::memcpy(h.data(), bytes, 32);
  return h;
}

struct Seen {
  std::unique_ptr<std::mutex> mu = std::make_unique<std::mutex>();
  std::vector<DravRevisionCommitEventData> commits;
  std::optional<DravRevisionInfoEventData> info;
  std::map<std::string, std::string> strings;  // kind 3 string entries
  std::vector<std::string> errors;
  static void callback(const DravEvent *event, std::uint64_t user_data) {
    auto *self = reinterpret_cast<Seen *>(user_data);
    std::lock_guard guard(*self->mu);
    auto text = [](const DravString &s) { return s.len == 0 ? std::string() : std::string(s.ptr, s.len); };
    switch (event->kind) {
      case DRAV_EVENT_COMMIT: self->commits.push_back(event->data.commit); break;
      case DRAV_EVENT_REVISION_INFO: self->info = event->data.revision_info; break;
      case DRAV_EVENT_METADATA:
        if (event->data.metadata.value_type == DRAV_METADATA_VALUE_STRING)
          self->strings[text(event->data.metadata.key)] = text(event->data.metadata.value.string);
        break;
      case DRAV_EVENT_ERROR: self->errors.push_back(text(event->data.error.message)); break;
      default: break;
    }
  }
  std::uint64_t user_data() { return reinterpret_cast<std::uint64_t>(this); }
  std::string error() const { return errors.empty() ? std::string() : errors.front(); }
};

class Amend : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("a.txt", "one");
    first = commit("first");
    repo.write("b.txt", "two");
    second = commit("second");
  }
  DravRevisionCommitEventData commit(const std::string &message) {
    Events staged;
    EXPECT_EQ(repo.stage(staged, {repo.root().string()}), 0u) << first_error(staged);
    Seen seen;
    DravRevisionCommitArgs args{};
    args.message = text(message);
    EXPECT_EQ(drav_revision_commit(&repo.globals(), &args, seen.user_data(), &Seen::callback), 0u) << seen.error();
    EXPECT_EQ(seen.commits.size(), 1u);
    return seen.commits.empty() ? DravRevisionCommitEventData{} : seen.commits.back();
  }
  std::uint32_t amend(Seen &seen, const std::string &message, const std::string &identity = "") {
    drav_globals_t globals = repo.globals();
    globals.identity = text(identity);
    DravRevisionAmendArgs args{};
    args.message = text(message);
    return drav_revision_amend(&globals, &args, seen.user_data(), &Seen::callback);
  }
  Seen info(const std::string &revision) {
    Seen seen;
    DravRevisionInfoArgs args{};
    args.revision = text(revision);
    EXPECT_EQ(drav_revision_info(&repo.globals(), &args, seen.user_data(), &Seen::callback), 0u) << seen.error();
    return seen;
  }

  Repository repo;
  DravRevisionCommitEventData first{}, second{};
};

TEST_F(Amend, TheMessageIsRewrittenIntoARevisionThatTakesTheOldOnesPlace) {
  Seen seen;
  ASSERT_EQ(amend(seen, "second, reworded"), 0u) << seen.error();
  ASSERT_EQ(seen.commits.size(), 1u);
  const auto &made = seen.commits[0];
  EXPECT_NE(hash_of(made.revision), hash_of(second.revision));
  EXPECT_EQ(made.revision_number, second.revision_number);
  EXPECT_EQ(hash_of(made.parent_self), hash_of(first.revision));
  EXPECT_EQ(seen.strings["message"], "second, reworded");

  // The working copy and the branch stand on the amended revision; the old one stays readable.
  for (const char *where : {"", "@latest", "@2"}) {
    SCOPED_TRACE(where);
    Seen now = info(where);
    ASSERT_TRUE(now.info);
    EXPECT_EQ(hash_of(now.info->revision), hash_of(made.revision));
    EXPECT_EQ(now.strings["message"], "second, reworded");
  }
  Seen before;
  {
    DravRevisionInfoArgs args{};
    std::string hex;
    static const char *digits = "0123456789abcdef";
    for (std::uint8_t b : second.revision) {
      hex.push_back(digits[b >> 4]);
      hex.push_back(digits[b & 15]);
    }
    args.revision = text(hex);
    ASSERT_EQ(drav_revision_info(&repo.globals(), &args, before.user_data(), &Seen::callback), 0u) << before.error();
  }
  EXPECT_EQ(before.strings["message"], "second");

  // The tree is the same: nothing differs between the old revision and its amended copy.
  EXPECT_TRUE(repo.status_lines().empty());
}

TEST_F(Amend, AnEmptyMessageKeepsTheMessageAndTheCommitterFollowsTheCaller) {
  struct Step {
    std::string message, identity;
    std::string expect_message, expect_created, expect_committed;
  };
  const std::vector<Step> steps = {
      {"", "", "second", "", ""},                       // nothing known: nothing but a new hash
      {"", "alice", "second", "alice", "alice"},         // no author yet: the caller becomes it
      {"again", "bob", "again", "alice", "bob"},         // the author stays, the committer changes
      {"", "", "again", "alice", "bob"},
  };
  for (const auto &s : steps) {
    SCOPED_TRACE("message \"" + s.message + "\" identity \"" + s.identity + "\"");
    Seen seen;
    ASSERT_EQ(amend(seen, s.message, s.identity), 0u) << seen.error();
    EXPECT_EQ(seen.strings["message"], s.expect_message);
    EXPECT_EQ(seen.strings.count("created-by") ? seen.strings["created-by"] : "", s.expect_created);
    EXPECT_EQ(seen.strings.count("committed-by") ? seen.strings["committed-by"] : "", s.expect_committed);
  }
}

TEST_F(Amend, AStagedStateCommitsOnTopOfTheAmendedRevision) {
  repo.write("c.txt", "three");
  Events staged;
  ASSERT_EQ(repo.stage(staged, {repo.root().string()}), 0u) << first_error(staged);
  Seen amended;
  ASSERT_EQ(amend(amended, "second, amended"), 0u) << amended.error();
  ASSERT_EQ(amended.commits.size(), 1u);

  Seen committed;
  DravRevisionCommitArgs args{};
  const std::string message = "third";
  args.message = text(message);
  ASSERT_EQ(drav_revision_commit(&repo.globals(), &args, committed.user_data(), &Seen::callback), 0u) << committed.error();
  ASSERT_EQ(committed.commits.size(), 1u);
  EXPECT_EQ(hash_of(committed.commits[0].parent_self), hash_of(amended.commits[0].revision));
  EXPECT_EQ(committed.commits[0].revision_number, 3u);
}

}  // namespace
