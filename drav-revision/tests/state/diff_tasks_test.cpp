// The diff tasks: revision diffs of several paths streamed into one channel (whole tree, path
// lists, an empty list, a receiver that goes away) and working-tree diffs of path lists (a
// path in neither the state nor on disk is reported and skipped, the result is sorted).
#include <gtest/gtest.h>

#include <fstream>

#include "drav_revision/diff/diff_tasks.h"
#include "drav_storage/local/mutable_store.h"
#include "drav_test/temp_dir.h"
#include "state_support.h"

namespace {

using namespace state_test;
namespace diff = drav_revision::diff;
using drav_revision::util::path::RelativePath;

// Both states hold directories "a" and "b" with one equal file "same" in each, and the target has
// one more file per directory. A diff from source to target therefore has two changes to find,
// a/new.txt and b/other.txt, and the tests pick between them through the paths they pass.
struct Pair {
    std::shared_ptr<TestRepository> repository = std::make_shared<TestRepository>();
    std::shared_ptr<State> source = State::make();
    std::shared_ptr<State> target = State::make();
    Pair() {
        // Overwritten by each pass of the loop. As the target comes last in the list, they end up
        // holding its directory nodes, which the two later adds use as parents. A change to the
        // list order would leave the source's indexes here.
        std::uint32_t a = 0, b = 0;
        for (auto& s : {source, target}) {
            // Directories whose tree address did not change are descended only when marked, as
            // staging marks the directories above what it staged.
            const NodeFlags marks = s == target ? NodeFlags::Staged : NodeFlags::NoFlags;
            a = in_call(add(s, repository, 0, "a", dir_record("a", marks)));
            // Added to both states with the same arguments, so this name must never turn up in a
            // diff result.
            in_call(add(s, repository, a, "same", file_record("same", 1, 1)));
            b = in_call(add(s, repository, 0, "b", dir_record("b", marks)));
            in_call(add(s, repository, b, "same", file_record("same", 1, 1)));
        }
        in_call(add(target, repository, a, "new.txt", file_record("new.txt", 2, 2)));
        in_call(add(target, repository, b, "other.txt", file_record("other.txt", 2, 3)));
        // Stored, as compared states are: two states never written share the zero revision.
        ok(in_call(source->serialize(repository)));
        ok(in_call(target->serialize(repository)));
    }

    // The paths of the changes the revision diff streams, and its outcome.
    std::pair<std::vector<std::string>, std::string> run(std::optional<std::vector<std::string>> paths,
                                                         bool drop_receiver = false) {
        // The lambda captures nothing and takes what it needs as parameters. Parameters are copied
        // into the coroutine frame, while captures would live in a temporary closure object. The
        // raw self pointer is good for the whole run, because run() returns the finished result.
        return in_call([](Pair* self, std::optional<std::vector<std::string>> texts,
                          bool drop) -> rt::Task<std::pair<std::vector<std::string>, std::string>> {
            std::optional<std::vector<RelativePath>> list;
            if (texts) {
                // Engaging the list before the loop keeps two requests apart: no value asks for
                // the whole tree, an engaged but empty list asks for no path at all.
                list.emplace();
                for (const auto& t : *texts) list->push_back(RelativePath::parse(t));
            }
            auto [sender, receiver] = rt::make_channel<diff::DiffMessage>(1);
            // Closed before the diff is spawned, so the diff meets a closed receiver from its
            // first send and the outcome does not depend on timing.
            if (drop) receiver.close();
            // The sender is moved into the diff, so this coroutine keeps none that could hold the
            // channel open. The diff runs as a task of its own, which lets the loop below take
            // messages while it is still producing them.
            auto running = rt::spawn(diff::diff_revision_paths(std::move(list), self->repository, self->source,
                                                               self->target, std::move(sender)));
            std::vector<std::string> seen;
            while (!drop) {
                auto receiving = receiver.recv();
                auto message = co_await std::move(receiving);
                // There are two levels to check: an empty message ends the stream, while a message
                // holding an error is passed over here. Error text reaches the caller through the
                // task's outcome.
                if (!message) break;
                if (*message) seen.emplace_back(message->value().path.as_str());
            }
            // Awaited after the stream has ended, or at once when the receiver was dropped and the
            // loop was skipped.
            auto outcome = co_await std::move(running);
            // Sorted so that the expected lists do not depend on the order in which changes
            // arrive.
            std::sort(seen.begin(), seen.end());
            co_return std::make_pair(seen, outcome ? std::string() : outcome.error().message());
        }(this, std::move(paths), drop_receiver));
    }
};

TEST(DiffTasks, RevisionPathsStreamEveryPathsChanges) {
    Pair pair;
    EXPECT_EQ(pair.run(std::vector<std::string>{"a"}).first, std::vector<std::string>{"a/new.txt"});
    EXPECT_EQ(pair.run(std::vector<std::string>{"a", "b"}).first,
              (std::vector<std::string>{"a/new.txt", "b/other.txt"}));
    // An empty list succeeds with no changes, in contrast to the missing list in the next test,
    // which yields both.
    const auto none = pair.run(std::vector<std::string>{});
    EXPECT_TRUE(none.first.empty());
    EXPECT_EQ(none.second, "");
}

TEST(DiffTasks, WholeTreeStreamsEveryChange) {
    Pair pair;
    EXPECT_EQ(pair.run(std::nullopt).first, (std::vector<std::string>{"a/new.txt", "b/other.txt"}));
}

TEST(DiffTasks, AReceiverThatGoesAwayEndsTheWalkers) {
    Pair pair;
    const auto outcome = pair.run(std::vector<std::string>{"a", "b"}, true);
    // Searched as a substring, so the error may carry further text around this phrase.
    EXPECT_NE(outcome.second.find("revision diff receiver dropped"), std::string::npos) << outcome.second;
}

TEST(DiffTasks, FilesystemPathsSkipUnknownPathsAndSortTheResult) {
    const drav_test::TempDir dir("drav-diff-tasks");
    auto repository = std::make_shared<TestRepository>();
    drav_revision::instance::WorkingCopy wc;
    wc.root = dir.path();
    wc.instance.bytes.fill(0x42);
    wc.mutable_store = drav_storage::local::LocalMutableStore::open(std::nullopt, 0, 1, 1000).value();
    wc.store_context = repository->id();
    // The repository gets a plain pointer, so wc has to stay alive and in place through both diff
    // calls.
    repository->wc = &wc;
    std::filesystem::create_directories(dir.path() / "z");
    std::filesystem::create_directories(dir.path() / "m");
    std::ofstream(dir.path() / "z" / "1.txt") << "one";
    std::ofstream(dir.path() / "m" / "2.txt") << "two";
    // An empty state, passed below as both state arguments. The files under "z" and "m" thus exist
    // on disk only and come out as changes, while "gone" exists nowhere.
    auto state = State::make();
    EventLog log;
    // "z" is requested before "m" and the result is expected the other way round, which shows that
    // request order does not survive.
    auto result = in_call(diff::diff_filesystem_paths(
                              std::vector<RelativePath>{RelativePath::parse("z"), RelativePath::parse("gone"),
                                                        RelativePath::parse("m")},
                              repository, state, state),
                          &log);
    ASSERT_TRUE(result) << result.error().message();
    std::vector<std::string> paths;
    for (const auto& c : result.value()) paths.emplace_back(c.path.as_str());
    EXPECT_EQ(paths, (std::vector<std::string>{"m/2.txt", "z/1.txt"}));
    // One event for one unknown path, "gone". The two directories that exist on disk must not
    // raise it.
    EXPECT_EQ(std::count(log.kinds.begin(), log.kinds.end(), DRAV_EVENT_PATH_IGNORED), 1);

    auto empty = in_call(diff::diff_filesystem_paths(std::vector<RelativePath>{}, repository, state, state));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty.value().empty());
}

}  // namespace
