// The link tracker's registry and marks, and the remapping of linked-repository change paths
// onto a link's path.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "drav_revision/change/node_change.h"
#include "drav_revision/link/pin.h"
#include "drav_revision/link/tracker.h"

namespace {

using drav_base::Context;
using drav_revision::link::LinkContext;
using drav_revision::link::LinkTracker;
using drav_revision::util::path::RelativePath;

// Only the first byte varies and the other fifteen are zero, so two ids are equal exactly when
// their arguments are.
Context id(std::uint8_t first) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[0] = first;
    return Context(bytes);
}

// A distinct handle stands for each linked state; the tracker never looks inside it. The
// aliasing form shares an owner without touching the pointee.
std::shared_ptr<drav_revision::state::State> handle(int n) {
    // The shared owner is a plain int, so releasing the last handle deletes that int and not a
    // State. The stored pointer is an invented address that must not be dereferenced. shared_ptr
    // equality compares stored pointers, so handle(1) equals another handle(1) but differs from
    // handle(2). Use n of 1 or more, as 0 would give a null pointer.
    static const auto owner = std::make_shared<int>(0);
    return std::shared_ptr<drav_revision::state::State>(owner, reinterpret_cast<drav_revision::state::State*>(0x1000 * n));
}

// The second id is the same for every link, so tests tell links apart by path, repository, node
// and state alone.
LinkContext link(std::string_view path, std::uint8_t repository, std::uint32_t node, int state = 1) {
    return LinkContext{RelativePath::parse(path), handle(state), id(repository), id(0xAA), node};
}

TEST(LinkTracker, NewTrackerIsEmpty) {
    auto tracker = LinkTracker::make();
    EXPECT_FALSE(tracker->has_modifications());
    EXPECT_TRUE(tracker->get_links_needing_rehash().empty());
    EXPECT_FALSE(tracker->find_link_context(id(1)).has_value());
}

TEST(LinkTracker, MarksOnlyLinksOfTheChangedRepository) {
    auto tracker = LinkTracker::make();
    tracker->add_link(link("a/b", 1, 7));
    tracker->add_link(link("c", 2, 9));
    // No link was registered for repository 3, so this change must leave no mark.
    tracker->on_node_changed(id(3));
    EXPECT_FALSE(tracker->has_modifications());
    tracker->on_node_changed(id(1));
    EXPECT_TRUE(tracker->has_modifications());
    auto marked = tracker->get_links_needing_rehash();
    // An assertion rather than an expectation, because the next lines index the first element.
    ASSERT_EQ(marked.size(), 1u);
    EXPECT_EQ(marked[0].path.as_str(), "a/b");
    EXPECT_EQ(marked[0].node, 7u);
    // Reading the marks does not clear them.
    EXPECT_EQ(tracker->get_links_needing_rehash().size(), 1u);
}

TEST(LinkTracker, SecondRegistrationKeepsStateAndMark) {
    auto tracker = LinkTracker::make();
    tracker->add_link(link("lib", 1, 4, /*state=*/1));
    tracker->on_node_changed(id(1));
    // Another task crossing the same link registers it again with a state of its own.
    tracker->add_link(link("lib", 1, 4, /*state=*/2));
    // The second registration adds no entry, keeps the mark set before it and drops its own state,
    // so handle(1) is still the one returned by both lookups.
    auto marked = tracker->get_links_needing_rehash();
    ASSERT_EQ(marked.size(), 1u);
    EXPECT_EQ(marked[0].state, handle(1));
    auto found = tracker->find_link_context(id(1));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->state, handle(1));
}

TEST(LinkTracker, OneRepositoryAtTwoPathsIsMarkedTwice) {
    auto tracker = LinkTracker::make();
    tracker->add_link(link("x/lib", 1, 4));
    tracker->add_link(link("y/lib", 1, 8));
    // Contexts that differ in the path's letter case are distinct links.
    tracker->add_link(link("Y/lib", 1, 8));
    // One change marks all links of the repository, here x/lib, y/lib and Y/lib, which gives three
    // marks.
    tracker->on_node_changed(id(1));
    EXPECT_EQ(tracker->get_links_needing_rehash().size(), 3u);
}

TEST(LinkTracker, ConcurrentRegistrationsAndMarksLoseNothing) {
    auto tracker = LinkTracker::make();
    constexpr int kThreads = 4;
    // Each link uses its index as repository id, so the count must stay within 256 to keep the ids
    // distinct in a uint8_t.
    constexpr int kLinks = 64;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The loop variable is captured by value because it changes while the thread runs. The
        // tracker is captured by reference and outlives the threads, which are joined before the
        // test ends.
        threads.emplace_back([&tracker, t] {
            for (int i = 0; i < kLinks; ++i) {
                // Every thread registers every link; the odd threads also mark them.
                tracker->add_link(link("dir/" + std::to_string(i), static_cast<std::uint8_t>(i), i, t + 1));
                // A thread marks a link only after registering it itself, so the link is known by
                // then whichever thread came first. Threads 1 and 3 both mark all 64 links.
                if (t % 2 == 1) tracker->on_node_changed(id(static_cast<std::uint8_t>(i)));
            }
        });
    }
    // Joining comes before the count, so all marks are in place. Four registrations and two marks
    // per link must still yield 64 entries, not 128 or 256.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(tracker->get_links_needing_rehash().size(), static_cast<std::size_t>(kLinks));
}

// One change and its expected result. An absent from_path must stay absent after remapping.
struct RemapCase {
    std::string link_path;
    std::string target_path;
    std::string path;
    std::optional<std::string> from_path;
    std::string want;
    std::optional<std::string> want_from;
};

// The target path is cut from the front and the link path put in its place: with target src and
// link a/b, src/x.txt becomes a/b/x.txt. An empty target cuts nothing, an empty link path adds
// nothing, and a change to the target itself lands on the link path.
TEST(RemapChanges, RewritesPathsOntoTheLink) {
    const std::vector<RemapCase> cases = {
        {"a/b", "src", "src/x.txt", std::nullopt, "a/b/x.txt", std::nullopt},
        {"a/b", "", "x.txt", std::nullopt, "a/b/x.txt", std::nullopt},
        {"", "src", "src/x.txt", std::nullopt, "x.txt", std::nullopt},
        {"a/b", "src", "src", std::nullopt, "a/b", std::nullopt},
        {"a/b", "src", "src/d/new.txt", std::string("src/old.txt"), "a/b/d/new.txt", std::string("a/b/old.txt")},
    };
    for (const RemapCase& c : cases) {
        drav_revision::change::NodeChange change;
        change.path = RelativePath::parse(c.path);
        if (c.from_path) change.from_path = RelativePath::parse(*c.from_path);
        auto remapped = drav_revision::link::remap_changes({change}, c.target_path, RelativePath::parse(c.link_path));
        ASSERT_TRUE(remapped) << c.path;
        ASSERT_EQ(remapped.value().size(), 1u);
        EXPECT_EQ(remapped.value()[0].path.as_str(), c.want) << c.path;
        // Both sides must agree on whether a source path is present before either is dereferenced.
        ASSERT_EQ(remapped.value()[0].from_path.has_value(), c.want_from.has_value()) << c.path;
        if (c.want_from) {
            EXPECT_EQ(remapped.value()[0].from_path->as_str(), *c.want_from) << c.path;
        }
    }
}

// The target must match whole path components: srcx/file begins with the bytes of src but lies
// beside it, and sr is only a part of the name.
TEST(RemapChanges, RefusesPathsOutsideTheTarget) {
    for (const char* path : {"sr", "srcx/file", "other/file"}) {
        drav_revision::change::NodeChange change;
        change.path = RelativePath::parse(path);
        auto remapped = drav_revision::link::remap_changes({change}, "src", RelativePath::parse("a"));
        ASSERT_FALSE(remapped) << path;
        // The text may stand anywhere in the message, so added context around it does not break
        // the test.
        EXPECT_NE(remapped.error().message().find("change path outside link target"), std::string::npos) << path;
    }
}

}  // namespace
