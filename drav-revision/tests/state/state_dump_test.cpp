// The state dump: the events of a small fixture state (a linked state included), compared
// with a checked-in text, and the depth limit, discarded nodes and failing links.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "drav_revision/state/dump/dump.h"
#include "state_support.h"

namespace {

using namespace state_test;
using drav_revision::node::NodeWalk;
using drav_revision::state::dump::dump_node;

struct Fixture {
    std::shared_ptr<TestRepository> repository = std::make_shared<TestRepository>(id_of(0x11));
    std::shared_ptr<State> state = State::make();
    Hash linked_revision;
    std::uint32_t docs = 0, link = 0;
};

// docs/ (guide/intro.md, empty/), run.sh (executable), ext -> lib/ of another repository,
// README.md; then written and read back, as the repository dump sees a state.
Fixture make_fixture() {
    Fixture f;
    Call call;
    auto linked_repository = std::make_shared<TestRepository>(id_of(0x22), f.repository->store);
    auto linked = State::make();
    const std::uint32_t lib = call.run(add(linked, linked_repository, 0, "lib", dir_record("lib")));
    call.run(add(linked, linked_repository, lib, "core.h", file_record("core.h", 120, 0xC0)));
    call.run(add(linked, linked_repository, lib, "util.h", file_record("util.h", 80, 0xC1)));
    f.linked_revision = ok(call.run(linked->serialize(linked_repository)));

    call.run(add(f.state, f.repository, 0, "README.md", file_record("README.md", 1024, 0xAA)));
    f.link = call.run(add(f.state, f.repository, 0, "ext", link_record("ext", id_of(0x22), f.linked_revision, lib)));
    Node script = file_record("run.sh", 33, 0xBB);
    script.mode = 1;
    script.flags = (NodeFlags::File | NodeFlags::DirtyModify).bits();
    call.run(add(f.state, f.repository, 0, "run.sh", script));
    f.docs = call.run(add(f.state, f.repository, 0, "docs", dir_record("docs", NodeFlags::StagedAdd)));
    call.run(add(f.state, f.repository, f.docs, "empty", dir_record("empty")));
    const std::uint32_t guide = call.run(add(f.state, f.repository, f.docs, "guide", dir_record("guide")));
    call.run(add(f.state, f.repository, guide, "intro.md", file_record("intro.md", 5, 0x10)));
    const Hash hash = ok(call.run(f.state->serialize(f.repository)));
    f.state = ok(call.run(State::deserialize(f.repository, hash)));
    return f;
}

// Dumps the children of the root the way the repository dump does.
std::string dump_root(const Fixture& f, std::size_t max_depth, drav_base::Result<void, StateErrors>* failure = nullptr) {
    EventLog log;
    auto result = in_call([](std::shared_ptr<State> state, RepositoryRef repository,
                             std::size_t max_depth) -> rt::Task<drav_base::Result<void, StateErrors>> {
        auto reading = state->node(repository, 0);
        auto root = ok(co_await std::move(reading));
        NodeWalk walk = NodeWalk::start(0);
        std::optional<std::uint32_t> next =
            drav_revision::node::is_link_to_node(root.child) ? std::optional<std::uint32_t>(root.child) : std::nullopt;
        while (next) {
            auto stepping = dump_node(state, repository, *next, 0, {}, walk, 0, max_depth);
            auto stepped = co_await std::move(stepping);
            if (!stepped) co_return drav_base::Err(std::move(stepped).error());
            next = stepped.value();
        }
        co_return drav_base::Result<void, StateErrors>{};
    }(f.state, f.repository, max_depth), &log);
    if (failure) *failure = std::move(result);
    else EXPECT_TRUE(result) << result.error().message();
    std::ostringstream text;
    for (const auto& d : log.dumps)
        text << d.path << " | node " << d.node << " parent " << d.parent << " sibling " << d.sibling << " mode "
             << d.mode << " size " << d.size << " flags 0x" << std::hex << d.flags << std::dec << " | " << d.info << "\n";
    return text.str();
}

TEST(StateDump, MatchesTheCheckedInListing) {
    const Fixture f = make_fixture();
    const std::string dumped = dump_root(f, 0);
    const std::string expected_path = std::string(STATE_TEST_DATA) + "/dump_expected.txt";
    if (std::getenv("STATE_DUMP_REWRITE")) std::ofstream(expected_path) << dumped;
    std::ifstream expected_file(expected_path);
    ASSERT_TRUE(expected_file) << expected_path;
    std::stringstream expected;
    expected << expected_file.rdbuf();
    EXPECT_EQ(dumped, expected.str());
}

TEST(StateDump, TheDepthLimitStopsBelowTheStartingNodes) {
    const Fixture f = make_fixture();
    const std::string top = dump_root(f, 1);
    EXPECT_EQ(std::count(top.begin(), top.end(), '\n'), 4);
    // The link's own event is sent with its description, its linked tree is not visited.
    EXPECT_NE(top.find("ext | node 2 parent 0"), std::string::npos) << top;
    EXPECT_NE(top.find("| link " + id_of(0x22).to_string() + " rev " + f.linked_revision.to_string() + " node 1"),
              std::string::npos)
        << top;
    const std::string two = dump_root(f, 2);
    EXPECT_NE(two.find("ext/lib/"), std::string::npos);
    EXPECT_EQ(two.find("ext/lib/core.h"), std::string::npos);
    EXPECT_NE(two.find("docs/guide/"), std::string::npos);
    EXPECT_EQ(two.find("docs/guide/intro.md"), std::string::npos);
}

TEST(StateDump, ADiscardedNodeEndsItsChainAndABrokenLinkEndsTheDump) {
    Fixture f = make_fixture();
    {  // The third child of the root (docs, run.sh, ext, ...) is discarded: two events.
        Call call;
        auto block = ok(call.run(f.state->block(f.repository, 0)));
        block->write().node(2).flags = NodeFlags::Discarded.bits();
    }
    const std::string cut = dump_root(f, 1);
    EXPECT_EQ(std::count(cut.begin(), cut.end(), '\n'), 2) << cut;

    Fixture broken = make_fixture();
    {  // The link now names a revision that is not stored.
        Call call;
        auto block = ok(call.run(broken.state->block(broken.repository, 0)));
        block->write().node(broken.link).address.hash.bytes.fill(0x66);
        block->write().node(2).flags = NodeFlags::Link.bits();
    }
    drav_base::Result<void, StateErrors> failure;
    const std::string partial = dump_root(broken, 0, &failure);
    ASSERT_FALSE(failure);
    EXPECT_NE(failure.error().get<drav_base::error::NotFound>(), nullptr) << failure.error().message();
    // The link's event was sent before its state failed to load; nothing after it.
    EXPECT_EQ(partial.substr(partial.rfind('\n', partial.size() - 2) + 1).rfind("ext | node 2", 0), 0u) << partial;
}

}  // namespace
