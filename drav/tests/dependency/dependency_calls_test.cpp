// The file dependency calls through drav.h on a staged working tree: both tables kept in step,
// listing with its order, depth and tag rules, removal, and the refusals with their texts.
// GCC 12 reports a member of std::regex's own state as maybe uninitialized when it inlines
// the matcher under the sanitizers; the warning is about the standard library, not this file.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "../file/file_call_support.h"

#include <chrono>
#include <condition_variable>
#include <regex>

namespace {

using file_test::Repository;
using repository_test::text;

// The dependency events as "kind text" lines, errors kept apart.
struct DependencyEvents {
  // Held by the callback and by wait(), as an asynchronous call may deliver its events on another
  // thread. Tests read the vectors without it, so they may do so only after a synchronous call has
  // returned or wait() has.
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> errors;
  std::vector<std::int32_t> codes;
  std::string root;  // stripped from the given paths the events echo
  std::condition_variable cv;
  bool ended = false;
  std::uint32_t status = 0;

  // The status of an asynchronous call once its end-of-events event came.
  std::uint32_t wait() {
    // The predicate handles both spurious wakeups and an end event that arrived before the wait
    // began. After 120 seconds a test failure is recorded and the current status is returned, so a
    // lost event does not hang the run.
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(120), [&] { return ended; }));
    return status;
  }

  // The pointer is not touched when the length is zero.
  static std::string str(const DravString &s) { return s.len == 0 ? std::string() : std::string(s.ptr, s.len); }
  std::string given(const DravString &s) const {
    std::string text = str(s);
    // Removes every occurrence of the root, also inside error messages, so "invalid arguments: "
    // followed by an absolute path ends in just "nope.txt". The test for an empty root is what
    // stops the loop in that case, because searching for an empty string succeeds forever.
    for (std::size_t at = text.find(root); !root.empty() && at != std::string::npos; at = text.find(root)) {
      text.erase(at, root.size());
    }
    return text;
  }
  // Writes tags as "[mesh,lod]" in the order delivered, without sorting, so that tests can check
  // the order itself. No tags give "[]".
  static std::string tags(const DravStringArray &a) {
    std::string out = "[";
    for (std::uint64_t i = 0; i < a.len; ++i) out += (i ? "," : "") + str(a.ptr[i]);
    return out + "]";
  }
  // `user` is the address of the DependencyEvents object, as made by user(). The object must stay
  // alive until the last event, which for an asynchronous call means until wait() has seen the end
  // event.
  static void callback(const DravEvent *e, std::uint64_t user) {
    auto *self = reinterpret_cast<DependencyEvents *>(user);
    std::lock_guard guard(self->mu);
    const auto &d = e->data;
    switch (e->kind) {
      case DRAV_EVENT_DEPENDENCY_ADD_BEGIN:
      case DRAV_EVENT_DEPENDENCY_REMOVE_BEGIN:
        // Add and remove events are both read through the add member. The line is the event kind
        // followed by the two counts: "87 1 2" is an add with one source and two dependencies, "90
        // 2 3" a remove with two and three.
        self->lines.push_back(std::to_string(e->kind) + " " + std::to_string(d.dependency_add_begin.source_count) +
                              " " + std::to_string(d.dependency_add_begin.dependency_count));
        break;
      case DRAV_EVENT_DEPENDENCY_ADD_ITEM:
      case DRAV_EVENT_DEPENDENCY_REMOVE_ITEM:
        self->lines.push_back(std::to_string(e->kind) + " " + self->given(d.dependency_item.source) + " " +
                              self->given(d.dependency_item.dependency) + " " + tags(d.dependency_item.tags));
        break;
      case DRAV_EVENT_DEPENDENCY_ADD_END:
      case DRAV_EVENT_DEPENDENCY_REMOVE_END:
      case DRAV_EVENT_DEPENDENCY_LIST_BEGIN:
      case DRAV_EVENT_DEPENDENCY_LIST_END:
        // Four kinds share this form, a kind and one number. For the ends of add and remove that
        // is the count of entries created or dropped, for a listing's begin the number of paths,
        // and for its end the number of entries.
        self->lines.push_back(std::to_string(e->kind) + " " + std::to_string(d.dependency_add_end.added_count));
        break;
      case DRAV_EVENT_DEPENDENCY_LIST_PATH:
        self->lines.push_back("94 " + self->given(d.dependency_list_path.path) + " " +
                              std::to_string(d.dependency_list_path.entry_count));
        break;
      case DRAV_EVENT_DEPENDENCY_LIST_ENTRY:
        // The entry's path is not passed through given(): the listing delivers it relative to the
        // tree, unlike the echoed paths, which come back as the caller wrote them.
        self->lines.push_back("95 " + str(d.dependency_list_entry.path) + " " + tags(d.dependency_list_entry.tags) +
                              (d.dependency_list_entry.indirect ? " indirect" : ""));
        break;
      case DRAV_EVENT_DEPENDENCY_LIST_PATH_END: self->lines.push_back("96 " + self->given(d.dependency_list_path_end.path)); break;
      case DRAV_EVENT_ERROR:
        self->errors.push_back(self->given(d.error.message));
        self->codes.push_back(d.error.code);
        break;
      // Only stores the status. wait() is released by the end event instead, so the completion
      // event has to come before it for the returned status to be the call's own.
      case DRAV_EVENT_COMPLETION: self->status = d.completion.status; break;
      case DRAV_EVENT_END:
        self->ended = true;
        self->cv.notify_all();
        break;
      default: break;
    }
  }
  std::uint64_t user() { return reinterpret_cast<std::uint64_t>(this); }
  // The first error's text, or an empty string, which makes it usable as the message of an
  // assertion whether or not an error came.
  std::string error() const { return errors.empty() ? std::string() : errors[0]; }
};

using Texts = std::vector<std::string>;

// Owns the texts and counts of an add or remove call together with the views the C arguments point
// to. The views are filled only in args(), so an object can be copied freely before that, but must
// outlive the arguments built from it.
struct Arrays {
  Texts path_texts, dependency_texts, tag_texts;
  std::vector<std::uint32_t> dep_counts, tag_counts;
  std::vector<DravString> paths, dependencies, tags;
  // Leaving out `dc` gives every path all the dependencies, and leaving out `tc` gives every
  // dependency all the tags. With counts the flat lists are cut up in order: paths a and b with
  // counts {1, 2} take the first dependency and the next two.
  Arrays(Texts p, Texts d, Texts t, std::vector<std::uint32_t> dc = {}, std::vector<std::uint32_t> tc = {})
      : path_texts(std::move(p)), dependency_texts(std::move(d)), tag_texts(std::move(t)), dep_counts(std::move(dc)),
        tag_counts(std::move(tc)) {}
  // Paths are given as the caller would: absolute (relative ones name the process's directory).
  template <class Args, class Map>
  Args args(Map map) {
    // The texts are rewritten before the views are made, because assigning to a string afterwards
    // could move its characters and leave a view dangling.
    for (auto &p : path_texts) p = map(p);
    for (auto &d : dependency_texts) d = map(d);
    paths = Repository::texts(path_texts);
    dependencies = Repository::texts(dependency_texts);
    tags = Repository::texts(tag_texts);
    Args a{};
    a.paths = DravStringArray{paths.data(), paths.size()};
    a.dependencies = DravStringArray{dependencies.data(), dependencies.size()};
    a.tags = DravStringArray{tags.data(), tags.size()};
    a.dep_counts = DravU32Array{dep_counts.data(), dep_counts.size()};
    a.tag_counts = DravU32Array{tag_counts.data(), tag_counts.size()};
    return a;
  }
};

class DependencyCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    // The files are staged as well as written, since the dependency calls work on nodes of the
    // staged tree.
    for (const char *f : {"a.txt", "b.txt", "c.txt", "d.txt", "dir/e.txt"}) repo.write(f, std::string("content of ") + f);
    file_test::Events staged;
    ASSERT_EQ(repo.stage(staged, {"."}), 0u) << file_test::first_error(staged);
  }
  // A file of the tree by its absolute path; "." and paths leaving the tree as they are.
  std::string at(const std::string &p) const { return p == "." || p.rfind("..", 0) == 0 ? p : repo.at(p); }
  // Taking `arrays` by value matters: args() changes the paths in place, and the copy lets a test
  // hand the same case to several calls. It also keeps the views valid until the synchronous call
  // returns.
  std::uint32_t add(DependencyEvents &ev, Arrays arrays, bool force = false) {
    // The trailing slash is part of the root, so that stripping it turns an echoed absolute path
    // into "a.txt" and not "/a.txt".
    ev.root = repo.root().string() + "/";
    auto a = arrays.args<DravFileDependencyAddArgs>([&](const std::string &p) { return at(p); });
    a.force = force;
    return drav_file_dependency_add(&repo.globals(), &a, ev.user(), &DependencyEvents::callback);
  }
  std::uint32_t remove(DependencyEvents &ev, Arrays arrays) {
    ev.root = repo.root().string() + "/";
    auto a = arrays.args<DravFileDependencyRemoveArgs>([&](const std::string &p) { return at(p); });
    return drav_file_dependency_remove(&repo.globals(), &a, ev.user(), &DependencyEvents::callback);
  }
  // The listing's lines, or the error text.
  Texts list(const Texts &paths, bool reverse = false, bool recursive = false, std::uint32_t depth = 0,
             const Texts &tags = {}, bool async = false) {
    DependencyEvents ev;
    ev.root = repo.root().string() + "/";
    // `given` keeps the absolute paths alive, as the views in `p` point into its strings.
    Texts given;
    for (const auto &path : paths) given.push_back(at(path));
    auto p = Repository::texts(given);
    auto t = Repository::texts(tags);
    DravFileDependencyListArgs a{};
    a.paths = DravStringArray{p.data(), p.size()};
    a.tags = DravStringArray{t.data(), t.size()};
    a.reverse = reverse;
    a.recursive = recursive;
    // A depth of 0 means no limit; 1 yields the direct entries alone.
    a.depth_limit = depth;
    std::uint32_t status = 0;
    if (async) {
      drav_file_dependency_list_async(&repo.globals(), &a, ev.user(), &DependencyEvents::callback);
      // The wait must happen within this function, because the arguments, their texts and the
      // event receiver are all locals that the running call may still use.
      status = ev.wait();
    } else {
      status = drav_file_dependency_list(&repo.globals(), &a, ev.user(), &DependencyEvents::callback);
    }
    // A failure becomes a single line in place of the listing, dropping lines already received, so
    // one comparison can check either outcome.
    if (status != 0) return {"error " + (ev.errors.empty() ? std::string("?") : ev.errors[0])};
    return ev.lines;
  }
  // The transitive part of a listing is unordered: sorted for comparison.
  static Texts sorted(Texts v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  Repository repo;
};

TEST_F(DependencyCalls, AddKeepsBothTablesAndListsThemInNodeOrder) {
  DependencyEvents ev;
  // The dependencies are given as c before b. The add events keep that order, while the listing
  // after it must return b first.
  ASSERT_EQ(add(ev, Arrays({"a.txt"}, {"c.txt", "b.txt"}, {"mesh", "lod"})), 0u) << ev.error();
  EXPECT_EQ(ev.lines, (Texts{"87 1 2", "88 a.txt c.txt [mesh,lod]", "88 a.txt b.txt [mesh,lod]", "89 2"}));
  // Entries come in node order, tags sorted.
  EXPECT_EQ(list({"a.txt"}), (Texts{"93 1", "94 a.txt 2", "95 b.txt [lod,mesh]", "95 c.txt [lod,mesh]", "96 a.txt",
                                    "97 2"}));
  // The reverse listing reads the other table: it names the files that depend on b. The forward
  // listing below finds no entries for b, yet still reports the path with a count of 0.
  EXPECT_EQ(list({"b.txt"}, true), (Texts{"93 1", "94 b.txt 1", "95 a.txt [lod,mesh]", "96 b.txt", "97 1"}));
  EXPECT_EQ(list({"b.txt"}), (Texts{"93 1", "94 b.txt 0", "96 b.txt", "97 0"}));
  EXPECT_EQ(list({}), (Texts{"93 0", "97 0"}));

  // The same pair again with one more tag is no new entry; its tags merge.
  DependencyEvents again;
  ASSERT_EQ(add(again, Arrays({"a.txt"}, {"b.txt"}, {"extra"})), 0u);
  // The end event counts new entries only, so merging a tag into an existing one gives 0.
  EXPECT_EQ(again.lines.back(), "89 0");
  // The filter selects entries that have the tag but does not trim what is shown: b is listed with
  // all three of its tags, and c drops out.
  EXPECT_EQ(list({"a.txt"}, false, false, 0, {"extra"}),
            (Texts{"93 1", "94 a.txt 1", "95 b.txt [extra,lod,mesh]", "96 a.txt", "97 1"}));
  // The staged state holds the tables: the asynchronous form reads the same.
  EXPECT_EQ(list({"b.txt"}, true, false, 0, {}, true),
            (Texts{"93 1", "94 b.txt 1", "95 a.txt [extra,lod,mesh]", "96 b.txt", "97 1"}));
}

TEST_F(DependencyCalls, RecursiveListingFollowsDepthAndTagsAndStopsAtCycles) {
  DependencyEvents ev;
  // a -> b (tag x), b -> c (tag x), c -> d (tag y), and c -> a closing a cycle (forced).
  ASSERT_EQ(add(ev, Arrays({"a.txt", "b.txt", "c.txt"}, {"b.txt", "c.txt", "d.txt"}, {"x", "x", "y"}, {1, 1, 1},
                           {1, 1, 1})),
            0u)
      << ev.error();
  DependencyEvents forced;
  // The edge back to a needs its own call, as force applies to a whole call and the three edges
  // above should pass without it.
  ASSERT_EQ(add(forced, Arrays({"c.txt"}, {"a.txt"}, {"x"}), true), 0u) << forced.error();

  // Indirect entries are listed with empty tags, although the filter still applies to the edges on
  // the way. With "x" the walk follows a to b and b to c, then stops, because the edge from c to d
  // has only "y"; the edge back to a has "x" but leads to the start.
  struct Case {
    const char *name;
    bool recursive;
    std::uint32_t depth;
    Texts tags;
    Texts entries;  // the 95 lines, sorted
  } cases[] = {
      {"not recursive", false, 0, {}, {"95 b.txt [x]"}},
      {"depth 1 is the direct entries", true, 1, {}, {"95 b.txt [x]"}},
      {"depth 2", true, 2, {}, {"95 b.txt [x]", "95 c.txt [] indirect"}},
      {"no limit, the cycle back to a not listed", true, 0, {},
       {"95 b.txt [x]", "95 c.txt [] indirect", "95 d.txt [] indirect"}},
      {"tag filter stops at d", true, 0, {"x"}, {"95 b.txt [x]", "95 c.txt [] indirect"}},
      {"tag without entries", true, 0, {"none"}, {}},
  };
  for (const Case &c : cases) {
    Texts lines = list({"a.txt"}, false, c.recursive, c.depth, c.tags);
    Texts entries;
    for (const auto &l : lines) {
      if (l.rfind("95 ", 0) == 0) entries.push_back(l);
    }
    // Only the actual entries are sorted, so the expected ones must be written in sorted order.
    EXPECT_EQ(sorted(entries), c.entries) << c.name;
    ASSERT_FALSE(lines.empty()) << c.name;
    // The final count includes indirect entries: without a limit it is 3, one direct and two
    // indirect.
    EXPECT_EQ(lines.back(), "97 " + std::to_string(c.entries.size())) << c.name;
  }
}

TEST_F(DependencyCalls, CyclesAndSelfDependenciesAreRefusedUnlessForced) {
  DependencyEvents first;
  ASSERT_EQ(add(first, Arrays({"a.txt"}, {"b.txt"}, {})), 0u);
  // Node numbers are not fixed by the test, so the pattern accepts any, but the back-reference
  // demands that the chain ends where it began: "node 3 -> 5 -> ... -> 3" matches, and the same
  // text ending in 4 does not.
  const std::regex cycle("invalid arguments: node (\\d+) -> \\d+ -> \\.\\.\\. -> \\1");
  // The cases differ in where the cycle lies: one edge is already stored and the new one closes
  // it, both edges arrive in the same call (counts {1, 1} pair c with d and d with c), or a single
  // edge joins a file to itself.
  struct Case {
    const char *name;
    Arrays arrays;
    std::string pattern;
  } cases[] = {
      {"closing a stored cycle", Arrays({"b.txt"}, {"a.txt"}, {}), ""},
      {"a cycle within one call", Arrays({"c.txt", "d.txt"}, {"d.txt", "c.txt"}, {}, {1, 1}), ""},
      {"a file on itself", Arrays({"c.txt"}, {"c.txt"}, {}), "invalid arguments: direct self-dependency on node \\d+"},
  };
  for (Case &c : cases) {
    DependencyEvents ev;
    EXPECT_EQ(add(ev, c.arrays), 1u) << c.name;
    ASSERT_EQ(ev.errors.size(), 1u) << c.name;
    // A case without a pattern of its own is held to the shared cycle expression. Both matches
    // cover the whole message, not a part of it.
    if (c.pattern.empty()) {
      EXPECT_TRUE(std::regex_match(ev.errors[0], cycle)) << c.name << ": " << ev.error();
    } else {
      EXPECT_TRUE(std::regex_match(ev.errors[0], std::regex(c.pattern))) << c.name << ": " << ev.error();
    }
    EXPECT_EQ(ev.codes[0], -1) << c.name;
    // Nothing of a refused call is stored.
    EXPECT_EQ(list({"c.txt"}), (Texts{"93 1", "94 c.txt 0", "96 c.txt", "97 0"})) << c.name;
  }
  // b must still have no entries after the refused attempt to make it depend on a, which the
  // loop's look at c would not show.
  EXPECT_EQ(list({"b.txt"}), (Texts{"93 1", "94 b.txt 0", "96 b.txt", "97 0"}));
  DependencyEvents forced;
  // The very edge refused in the first case is accepted with force and counted as one new entry.
  EXPECT_EQ(add(forced, Arrays({"b.txt"}, {"a.txt"}, {}), true), 0u);
  EXPECT_EQ(forced.lines.back(), "89 1");
}

TEST_F(DependencyCalls, RemoveDropsEntriesOrTagsOnBothSides) {
  DependencyEvents ev;
  // Without counts this stores the full product: a and b each get all three dependencies, every
  // one with both tags, so six entries in all.
  ASSERT_EQ(add(ev, Arrays({"a.txt", "b.txt"}, {"c.txt", "d.txt", "dir/e.txt"}, {"t1", "t2"})), 0u);
  // a loses c; b loses d and e: each with every tag.
  DependencyEvents removed;
  // The counts {1, 2} take c from a, and d and e from b. What remains is d and e under a, and c
  // under b.
  ASSERT_EQ(remove(removed, Arrays({"a.txt", "b.txt"}, {"c.txt", "d.txt", "dir/e.txt"}, {"t1", "t2"}, {1, 2})), 0u)
      << removed.error();
  EXPECT_EQ(removed.lines, (Texts{"90 2 3", "91 a.txt c.txt [t1,t2]", "91 b.txt d.txt [t1,t2]",
                                  "91 b.txt dir/e.txt [t1,t2]", "92 3"}));
  // Entries come in node order, and staging numbers "d.txt" and "dir/e.txt" in either order.
  Texts of_a = list({"a.txt"});
  // Sorts just the two entry lines between the path's begin and end. A listing of that form has
  // six lines; checking the size keeps the iterators in range when it has fewer, and the
  // comparison then reports the mismatch.
  if (of_a.size() == 6) std::sort(of_a.begin() + 2, of_a.begin() + 4);
  EXPECT_EQ(of_a, (Texts{"93 1", "94 a.txt 2", "95 d.txt [t1,t2]", "95 dir/e.txt [t1,t2]", "96 a.txt", "97 2"}));
  // Checks the reverse table too: a must be gone from the files depending on c, while b stays.
  EXPECT_EQ(list({"c.txt"}, true), (Texts{"93 1", "94 c.txt 1", "95 b.txt [t1,t2]", "96 c.txt", "97 1"}));
  // Some of an entry's tags: the entry stays and is not counted; then its last tag goes.
  DependencyEvents partly;
  ASSERT_EQ(remove(partly, Arrays({"a.txt"}, {"d.txt"}, {"t1"})), 0u);
  EXPECT_EQ(partly.lines.back(), "92 0");
  EXPECT_EQ(list({"d.txt"}, true), (Texts{"93 1", "94 d.txt 1", "95 a.txt [t2]", "96 d.txt", "97 1"}));
  DependencyEvents rest;
  // a no longer depends on c, and naming that pair again is neither an error nor counted. Only d,
  // which loses its last tag here, makes up the count of 1.
  ASSERT_EQ(remove(rest, Arrays({"a.txt"}, {"d.txt", "c.txt"}, {"t2"})), 0u);
  EXPECT_EQ(rest.lines.back(), "92 1");
  EXPECT_EQ(list({"d.txt"}, true), (Texts{"93 1", "94 d.txt 0", "96 d.txt", "97 0"}));
  EXPECT_EQ(list({"b.txt"}), (Texts{"93 1", "94 b.txt 1", "95 c.txt [t1,t2]", "96 b.txt", "97 1"}));
}

TEST_F(DependencyCalls, BadArgumentsAndPathsAreRefusedWithTheirTexts) {
  // Mismatched counts are refused before the begin event, bad paths only after it, which
  // `events_before` records. The wrapping case has counts 4294967295 and 2: their true sum is
  // 4294967297, but in 32 bits it would be 1, equal to the number of dependencies, and the call
  // would be let through.
  struct Case {
    const char *name;
    Arrays arrays;
    std::string error;
    bool events_before;  // kinds 87/88 (or 90/91) precede the failure
  } cases[] = {
      {"tag counts without dependency counts", Arrays({"a.txt"}, {"b.txt"}, {"t"}, {}, {1}),
       "invalid arguments: tag_counts cannot be populated when dep_counts is empty", false},
      {"dependency counts per path", Arrays({"a.txt"}, {"b.txt"}, {}, {1, 0}),
       "invalid arguments: dep_counts length (2) must match paths length (1)", false},
      {"dependency count sum", Arrays({"a.txt"}, {"b.txt", "c.txt"}, {}, {1}),
       "invalid arguments: dep_counts sum (1) must match dependencies length (2)", false},
      {"a sum that would wrap in 32 bits", Arrays({"a.txt", "b.txt"}, {"c.txt"}, {}, {0xffffffffu, 2}),
       "invalid arguments: dep_counts sum (4294967297) must match dependencies length (1)", false},
      {"tag counts per dependency", Arrays({"a.txt"}, {"b.txt"}, {"t"}, {1}, {1, 0}),
       "invalid arguments: tag_counts length (2) must match dependencies length (1)", false},
      {"tag count sum", Arrays({"a.txt"}, {"b.txt"}, {"t"}, {1}, {2}),
       "invalid arguments: tag_counts sum (2) must match tags length (1)", false},
      {"the root", Arrays({"."}, {"b.txt"}, {}), "invalid arguments: .", true},
      {"a missing file", Arrays({"a.txt"}, {"nope.txt"}, {}), "invalid arguments: nope.txt", true},
      {"outside the tree", Arrays({"a.txt"}, {"../x.txt"}, {}), "invalid arguments: ../x.txt", true},
  };
  for (Case &c : cases) {
    // Add and remove must refuse each case with the same status, code and text, so both run from
    // the same table; each call receives its own copy of the arrays.
    for (bool removing : {false, true}) {
      DependencyEvents ev;
      const std::uint32_t status = removing ? remove(ev, c.arrays) : add(ev, c.arrays);
      EXPECT_EQ(status, 1u) << c.name;
      ASSERT_EQ(ev.errors.size(), 1u) << c.name;
      EXPECT_EQ(ev.errors[0], c.error) << c.name;
      EXPECT_EQ(ev.codes[0], -1) << c.name;
      EXPECT_EQ(!ev.lines.empty(), c.events_before) << c.name;
      // Whatever was reported before the failure, a refused call must not send the end event of an
      // add (89) or a remove (92).
      for (const auto &l : ev.lines) EXPECT_TRUE(l.rfind("89", 0) != 0 && l.rfind("92", 0) != 0) << c.name;
    }
  }
  // One missing path fails the whole listing, even when a valid path comes before it.
  EXPECT_EQ(list({"a.txt", "missing.txt"}), (Texts{"error invalid arguments: missing.txt"}));
}

}  // namespace
