// Name-case verification and staged deletions on states built by hand: which node of a
// clashing pair stays for each answer, identical names settled without a question, removed
// children left out, clashes found in subdirectories, and what a staged deletion marks,
// counts and reports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "drav_revision/stage/stage.h"
#include "drav_revision/state/name_case.h"
#include "state_support.h"

namespace {

using namespace state_test;
namespace st = drav_revision::state;
namespace stage = drav_revision::stage;

// Answers the clash questions from a list and records what was asked and told.
struct ScriptedPrompt {
    // Guards the three lists while the callbacks run. The tests read them without it, after the
    // verification has returned.
    std::mutex mu;
    std::vector<std::string> answers;
    std::vector<std::string> questions;
    std::vector<std::string> notices;
    // The prompt that was installed before this one, put back by the destructor so that later
    // tests do not see the script.
    st::NameCasePrompt previous;

    // Installs the callbacks on construction, so the object has to exist before verify() is
    // called. They capture this, so the object must stay at its address while installed; the mutex
    // member already rules out copying and moving.
    explicit ScriptedPrompt(std::vector<std::string> given) : answers(std::move(given)) {
        st::NameCasePrompt prompt;
        prompt.ask = [this](const std::string& question) {
            std::lock_guard guard(mu);
            questions.push_back(question);
            // An exhausted script answers with an empty string, which the verification takes as an
            // abort. An unexpected extra question thus shows up as a failed outcome and does not
            // wait for input.
            if (answers.empty()) return std::string();
            std::string answer = answers.front();
            answers.erase(answers.begin());
            return answer;
        };
        prompt.tell = [this](const std::string& notice) {
            std::lock_guard guard(mu);
            notices.push_back(notice);
        };
        previous = st::set_name_case_prompt(std::move(prompt));
    }
    // Runs before the members are destroyed, so the installed callbacks never refer to a list that
    // is already gone.
    ~ScriptedPrompt() { st::set_name_case_prompt(previous); }
};

struct Fixture {
    std::shared_ptr<TestRepository> repository = std::make_shared<TestRepository>();
    std::shared_ptr<State> state = State::make();

    std::uint32_t add_node(std::uint32_t parent, const std::string& name, Node record) {
        return in_call(add(state, repository, parent, name, record));
    }
    NodeFlags flags_of(std::uint32_t index) {
        return in_call([](std::shared_ptr<State> s, RepositoryRef r, std::uint32_t i) -> rt::Task<NodeFlags> {
            auto reading = s->node(r, i);
            co_return ok(co_await std::move(reading)).node_flags();
        }(state, repository, index));
    }
    // A staged deletion is a flag on a node that stays in the state, so its index can still be
    // looked up afterwards.
    bool deleted(std::uint32_t index) { return flags_of(index).contains(NodeFlags::StagedDelete); }
    // The verification's outcome: empty on success, else the error text.
    std::string verify(std::uint32_t start = 0) {
        // The failure is handed back as a value and turned into text, so tests can compare the
        // error of an aborted run. Starting at node 0 covers what the fixture adds at the top
        // level.
        auto result = in_call([](RepositoryRef r, std::shared_ptr<State> s, std::uint32_t n) -> rt::Task<st::StateResult<void>> {
            auto running = st::verify_node_name_case_impl(r, s, n);
            co_return co_await std::move(running);
        }(repository, state, start));
        return result ? std::string() : result.error().message();
    }
};

TEST(NameCase, EachAnswerKeepsItsNodeOrAborts) {
    struct Case {
        std::string answer;
        int kept;  // 1 the first listed node, 2 the second, 0 none removed (aborted)
    };
    // Blanks, tabs and line ends around the digit are ignored, so "1 \t" counts as "1". The rest
    // must match as a whole: "12" is not taken for "1" but aborts, as do "x" and an empty answer.
    const std::vector<Case> cases = {{"2", 2}, {"1", 1}, {"1 \t", 1}, {" 2\n", 2}, {"", 0}, {"12", 0}, {"x", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("answer \"" + c.answer + "\"");
        Fixture f;
        // node_add links a new node as the first child, so the later add is listed first.
        const std::uint32_t lower = f.add_node(0, "a.txt", file_record("a.txt", 1));
        const std::uint32_t upper = f.add_node(0, "A.txt", file_record("A.txt", 1));
        ScriptedPrompt prompt({c.answer});
        const std::string outcome = f.verify();
        ASSERT_EQ(prompt.questions.size(), 1u);
        EXPECT_EQ(prompt.questions[0], "Node differ only by case:\n1) A.txt (node " + std::to_string(upper) +
                                           ")\n2) a.txt (node " + std::to_string(lower) +
                                           ")\nSelect which name to use (1 or 2, or anything else to abort)> ");
        // An abort must leave both nodes unmarked: the user is told, the verification fails, and
        // neither name is given up.
        if (c.kept == 0) {
            EXPECT_EQ(outcome, "Name case clash");
            EXPECT_EQ(prompt.notices, std::vector<std::string>{"No option selected, aborting\n"});
            EXPECT_FALSE(f.deleted(upper));
            EXPECT_FALSE(f.deleted(lower));
            continue;
        }
        EXPECT_EQ(outcome, "");
        // The check is crossed because the number names the node that stays. Answer "2" keeps
        // a.txt, listed second, so A.txt is the one deleted.
        EXPECT_EQ(f.deleted(upper), c.kept == 2);
        EXPECT_EQ(f.deleted(lower), c.kept == 1);
        // The loser is also marked dirty for deletion and its parent dirty.
        const std::uint32_t loser = c.kept == 2 ? upper : lower;
        EXPECT_TRUE(f.flags_of(loser).contains(NodeFlags::DirtyDelete));
        EXPECT_TRUE(f.state->is_dirty());
    }
}

// With no prompt installed the question goes to the console: the answer is the next line of
// standard input, without its line end; a last line without one counts, and an input that has
// ended answers nothing (the verification aborts).
TEST(NameCase, TheConsoleAnswerIsTheNextLineOfStandardInput) {
    struct Case {
        std::string input;
        int kept;  // as above
    };
    // One line is consumed per question. "1\n2\n" answers "1" and the second line is not used;
    // "\n1\n" answers with its empty first line and aborts, although a valid digit follows.
    const std::vector<Case> cases = {{"2\n", 2}, {"1\n2\n", 1}, {"2", 2}, {"", 0}, {"\n1\n", 0}, {"x1\n", 0}};
    // Keeps the real standard input reachable, because reopening stdin on the test file closes the
    // descriptor behind it.
    const int saved = ::dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    char path[] = "/tmp/name_case_input_XXXXXX";
    // Creates the file and fills in the X characters of path. Just the name is needed from here
    // on, as each case opens the file again by name.
    const int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    ::close(file);
    for (const Case& c : cases) {
        SCOPED_TRACE("input \"" + c.input + "\"");
        // Opening for writing truncates, so nothing of a longer earlier input is left behind a
        // shorter one.
        std::FILE* input = std::fopen(path, "w");
        ASSERT_NE(input, nullptr);
        ASSERT_EQ(std::fwrite(c.input.data(), 1, c.input.size(), input), c.input.size());
        // Closing flushes the buffered text to disk, which has to happen before stdin is opened on
        // the same path.
        ASSERT_EQ(std::fclose(input), 0);
        // Opened anew, the stream keeps nothing an earlier case left in its buffer.
        ASSERT_NE(std::freopen(path, "r", stdin), nullptr);
        // No ScriptedPrompt is created in this test, which is what sends the question to the
        // console.
        Fixture f;
        const std::uint32_t lower = f.add_node(0, "a.txt", file_record("a.txt", 1));
        const std::uint32_t upper = f.add_node(0, "A.txt", file_record("A.txt", 1));
        const std::string outcome = f.verify();
        EXPECT_EQ(outcome, c.kept == 0 ? "Name case clash" : "");
        EXPECT_EQ(f.deleted(upper), c.kept == 2);
        EXPECT_EQ(f.deleted(lower), c.kept == 1);
    }
    ::unlink(path);
    // Puts the saved descriptor back under the standard input number, so the rest of the process
    // reads from where it did before.
    ASSERT_EQ(::dup2(saved, STDIN_FILENO), STDIN_FILENO);
    ::close(saved);
    // The dup2 call replaces the descriptor but not the state of the stream object. Without this,
    // the end-of-file mark set by reading the short test file would stay on stdin.
    std::clearerr(stdin);
}

TEST(NameCase, IdenticalNamesKeepTheLowerIndexWithoutAQuestion) {
    Fixture f;
    const std::uint32_t first = f.add_node(0, "same", file_record("same", 1));
    // Same name but a different record, so the tie is settled by node index and not by what the
    // nodes hold.
    const std::uint32_t second = f.add_node(0, "same", file_record("same", 2));
    ScriptedPrompt prompt({});
    EXPECT_EQ(f.verify(), "");
    EXPECT_TRUE(prompt.questions.empty());
    // Uses min and max because the rule is about the index, and the test does not assume that a
    // later add gets the higher one.
    EXPECT_FALSE(f.deleted(std::min(first, second)));
    EXPECT_TRUE(f.deleted(std::max(first, second)));
}

TEST(NameCase, ThreeVariantsSettleThePairsInListOrder) {
    Fixture f;
    // The variables are named by listing order, the reverse of the order of adding: a is DOC,
    // listed first, and c is doc, listed last.
    const std::uint32_t c = f.add_node(0, "doc", file_record("doc", 1));
    const std::uint32_t b = f.add_node(0, "Doc", file_record("Doc", 1));
    const std::uint32_t a = f.add_node(0, "DOC", file_record("DOC", 1));
    // Listed DOC, Doc, doc. "1" keeps DOC against Doc, then DOC is compared with doc: "2".
    ScriptedPrompt prompt({"1", "2"});
    EXPECT_EQ(f.verify(), "");
    // Three variants take two questions and not three, because a name that has lost is not
    // compared again.
    ASSERT_EQ(prompt.questions.size(), 2u);
    EXPECT_NE(prompt.questions[1].find("1) DOC"), std::string::npos);
    EXPECT_NE(prompt.questions[1].find("2) doc"), std::string::npos);
    // The first answer removes Doc and the second prefers doc to DOC, so the winner of the first
    // pair is deleted in the second and doc alone remains.
    EXPECT_TRUE(f.deleted(a));
    EXPECT_TRUE(f.deleted(b));
    EXPECT_FALSE(f.deleted(c));
}

TEST(NameCase, RemovedChildrenTakePartInNoPairAndSubdirectoriesAreSearched) {
    Fixture f;
    // Would clash with "X" below, but is staged for deletion before the verification runs, leaving
    // "X" without a partner.
    const std::uint32_t gone = f.add_node(0, "x", file_record("x", 1));
    f.add_node(0, "X", file_record("X", 1));
    const std::uint32_t sub = f.add_node(0, "sub", dir_record("sub"));
    const std::uint32_t inner_lower = f.add_node(sub, "n", file_record("n", 1));
    const std::uint32_t inner_upper = f.add_node(sub, "N", file_record("N", 1));
    in_call([](RepositoryRef r, std::shared_ptr<State> s, std::uint32_t i) -> rt::Task<void> {
        // The counts object is thrown away, since this test needs the deletion only as a starting
        // condition.
        auto deleting = stage::stage_delete(r, s, std::make_shared<stage::StageCounts>(), i, NodeFlags::NoFlags);
        auto deleted = co_await std::move(deleting);
        EXPECT_TRUE(deleted);
    }(f.repository, f.state, gone));
    ScriptedPrompt prompt({"1"});
    EXPECT_EQ(f.verify(), "");
    // A single question means the top-level pair was passed over. The script holds one answer, so
    // a second question would have aborted the run.
    ASSERT_EQ(prompt.questions.size(), 1u);
    // The question shows the path from the root and not the bare name, which tells clashes in
    // different directories apart.
    EXPECT_NE(prompt.questions[0].find("sub/N"), std::string::npos);
    // Answer "1" keeps N, which was added after n and is therefore listed first.
    EXPECT_TRUE(f.deleted(inner_lower));
    EXPECT_FALSE(f.deleted(inner_upper));
}

TEST(NameCase, NoClashChangesNothing) {
    Fixture f;
    const std::uint32_t sub = f.add_node(0, "sub", dir_record("sub"));
    f.add_node(sub, "a", file_record("a", 1));
    f.add_node(0, "b", file_record("b", 1));
    // Adding nodes changes the state, so it is written out first. The dirty check at the end then
    // shows that a verification without a clash writes nothing.
    ok(in_call(f.state->serialize(f.repository)));
    ScriptedPrompt prompt({});
    EXPECT_EQ(f.verify(), "");
    EXPECT_TRUE(prompt.questions.empty());
    EXPECT_FALSE(f.state->is_dirty());
}

TEST(StageDelete, MarksTheSubtreeCountsAndReportsEachFile) {
    Fixture f;
    const std::uint32_t dir = f.add_node(0, "dir", dir_record("dir"));
    const std::uint32_t inner = f.add_node(dir, "inner", dir_record("inner"));
    const std::uint32_t a = f.add_node(dir, "a.txt", file_record("a.txt", 1));
    const std::uint32_t b = f.add_node(inner, "b.txt", file_record("b.txt", 1));
    // A link sits in the subtree to show that it is marked like the other nodes but has a counter
    // of its own.
    const std::uint32_t link = f.add_node(dir, "linked", link_record("linked", id_of(0x22), Hash(), 0));
    auto counts = std::make_shared<stage::StageCounts>();
    EventLog log;
    in_call([](RepositoryRef r, std::shared_ptr<State> s, stage::CountsRef c, std::uint32_t i) -> rt::Task<void> {
        auto deleting = stage::stage_delete(r, s, c, i, NodeFlags::NoFlags);
        auto deleted = co_await std::move(deleting);
        EXPECT_TRUE(deleted);
    }(f.repository, f.state, counts, dir), &log);
    // Covers the start directory, both levels below it and the link, so the marking has to reach
    // the whole subtree.
    for (std::uint32_t index : {dir, inner, a, b, link}) {
        EXPECT_TRUE(f.flags_of(index).contains(NodeFlags::StagedDelete)) << index;
        EXPECT_TRUE(f.flags_of(index).contains(NodeFlags::DirtyDelete)) << index;
    }
    // The start node counts as well: dir and inner make 2 directories, a.txt and b.txt make 2
    // files, and linked makes 1 link.
    EXPECT_EQ(counts->get(stage::StageCounts::directories_deleted), 2u);
    EXPECT_EQ(counts->get(stage::StageCounts::files_deleted), 2u);
    EXPECT_EQ(counts->get(stage::StageCounts::links_deleted), 1u);
    // Two events for two files. The directories and the link are counted without raising an event
    // of this kind.
    EXPECT_EQ(std::count(log.kinds.begin(), log.kinds.end(), DRAV_EVENT_STAGE_FILE), 2);
    // The total is 2 files plus 2 directories, so 4; with the link it would be 5.
    const DravFileStageCountData data = counts->event_data();
    EXPECT_EQ(data.total, 4u);  // links and visits are never part of the total

    // A second deletion of the same subtree finds it staged already and counts nothing.
    in_call([](RepositoryRef r, std::shared_ptr<State> s, stage::CountsRef c, std::uint32_t i) -> rt::Task<void> {
        auto deleting = stage::stage_delete(r, s, c, i, NodeFlags::NoFlags);
        EXPECT_TRUE(co_await std::move(deleting));
    }(f.repository, f.state, counts, dir));
    // The same counts object was passed both times, so counting the subtree again would have
    // raised this to 4.
    EXPECT_EQ(counts->get(stage::StageCounts::directories_deleted), 2u);
}

TEST(StageDelete, AMergeStagingKeepsTheDirtyBits) {
    Fixture f;
    const std::uint32_t a = f.add_node(0, "a.txt", file_record("a.txt", 1));
    in_call([](RepositoryRef r, std::shared_ptr<State> s, std::uint32_t i) -> rt::Task<void> {
        // The last argument makes the difference: with NoFlags, as in the test above, the node
        // also gets DirtyDelete, while with StagedMerge it is given StagedDelete without it.
        auto deleting = stage::stage_delete(r, s, std::make_shared<stage::StageCounts>(), i, NodeFlags::StagedMerge);
        EXPECT_TRUE(co_await std::move(deleting));
    }(f.repository, f.state, a));
    EXPECT_TRUE(f.flags_of(a).contains(NodeFlags::StagedDelete));
    EXPECT_FALSE(f.flags_of(a).contains(NodeFlags::DirtyDelete));
}

}  // namespace
