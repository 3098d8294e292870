#pragma once
// Crash tests start a writer program, kill it with SIGKILL at a chosen moment and then check that
// everything the writer reported as durable is still there. A writer reports each durable step as
// one line on its standard output. Kill moments are chosen from that progress rather than from a
// fixed clock: on a slow or busy machine the writer may need most of a second just to start, and a
// fixed window would then kill it before it has done anything worth checking.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace drav_test {

using KillClock = std::chrono::steady_clock;

// When to kill: `then` after the program has written its `after_lines`-th line (after its start
// when `after_lines` is 0).
struct KillPoint {
    std::size_t after_lines = 0;
    KillClock::duration then{};
    // Whether the program may end by itself before the kill (a kill placed anywhere over a call's
    // whole length, its end included); otherwise that fails the test.
    bool may_end = false;
    // The pipe's capacity when not 0: a small pipe holds a writer that prints a line per step
    // within a few steps of what the test has read.
    int pipe_bytes = 0;
    // When set, the kill also waits, once the lines are read, until this holds: a writer that
    // reports a step before it takes it has not necessarily taken any by its `after_lines`-th
    // line. Its output is not read meanwhile, so a writer that waits for its lines to be read
    // before it ends stays at the step it reported.
    std::function<bool()> until;
};

// What a killed program wrote: its complete lines, when each arrived after the start (the
// first `read_before_kill` were read while it ran, the rest from the pipe after the kill), and
// when it was killed.
struct KilledRun {
    std::vector<std::string> lines;
    std::vector<KillClock::duration> arrived;
    std::size_t read_before_kill = 0;
    KillClock::duration killed{};
    // The program ended by itself (only with `may_end`), with this exit code (-1 for a signal).
    bool ended = false;
    int exit_code = -1;
};

// Starts `argv`, kills it at `point` and returns every complete line it wrote before it died (a
// line cut short by the kill is dropped). The test fails when the program ends by itself, or when
// it writes nothing for `stall` while the test waits for a line: a writer that hangs on what an
// earlier killed writer left behind is a fault too.
inline KilledRun run_and_kill(const std::vector<std::string>& argv, KillPoint point,
                              KillClock::duration stall = std::chrono::seconds(60)) {
    KilledRun run;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot make a pipe";
        return run;
    }
    if (point.pipe_bytes > 0) ::fcntl(out[0], F_SETPIPE_SZ, point.pipe_bytes);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const auto start = KillClock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // dup2 leaves the close-on-exec flag off the new descriptor; both pipe ends close on exec.
        ::dup2(out[1], 1);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    if (pid < 0) {
        ::close(out[0]);
        ADD_FAILURE() << "cannot start " << argv[0];
        return run;
    }

    std::string pending;
    auto take_lines = [&](KillClock::time_point at) {
        std::size_t begin = 0;
        for (std::size_t end; (end = pending.find('\n', begin)) != std::string::npos; begin = end + 1) {
            run.lines.push_back(pending.substr(begin, end - begin));
            run.arrived.push_back(at - start);
        }
        pending.erase(0, begin);
    };
    char buffer[4096];
    std::optional<KillClock::time_point> kill_at;
    auto last_output = start;
    std::optional<KillClock::time_point> lines_read;
    while (true) {
        auto now = KillClock::now();
        if (!kill_at && run.lines.size() >= point.after_lines) {
            if (!lines_read) lines_read = now;
            if (!point.until || point.until()) {
                kill_at = now + point.then;
            } else if (now - *lines_read >= stall) {
                ADD_FAILURE() << argv[0] << " did not come to what its kill waits for within "
                              << std::chrono::duration_cast<std::chrono::seconds>(stall).count() << " s after "
                              << run.lines.size() << " lines";
                break;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
        }
        if (kill_at && now >= *kill_at) break;
        if (!kill_at && now - last_output >= stall) {
            ADD_FAILURE() << argv[0] << " wrote nothing for "
                          << std::chrono::duration_cast<std::chrono::seconds>(stall).count() << " s after "
                          << run.lines.size() << " lines";
            break;
        }
        const auto wait = (kill_at ? *kill_at : last_output + stall) - now;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        pollfd readable{out[0], POLLIN, 0};
        const int ready = ::ppoll(&readable, 1, &timeout, nullptr);
        if (ready < 0 && errno != EINTR) {
            ADD_FAILURE() << "cannot wait for the output of " << argv[0];
            break;
        }
        if (ready <= 0) continue;
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {  // the program closed its output: it ended by itself
            run.ended = true;
            break;
        }
        last_output = KillClock::now();
        pending.append(buffer, static_cast<std::size_t>(n));
        take_lines(last_output);
    }
    // Killing a program that already ended leaves its exit status as it was.
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (point.may_end && WIFEXITED(status)) {
        // It may have ended while the kill was on its way, before its output showed the end.
        run.exit_code = WEXITSTATUS(status);
        run.ended = true;
    } else {
        run.ended = false;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << argv[0] << " ended by itself with status " << status;
    }
    // Lines still in the pipe were written before the kill, so they were acknowledged as well.
    run.read_before_kill = run.lines.size();
    const auto killed = KillClock::now();
    run.killed = killed - start;
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) pending.append(buffer, static_cast<std::size_t>(n));
    }
    take_lines(killed);
    ::close(out[0]);
    return run;
}

// Chooses kill points spread over a writer's work: its start (opening, and recovering what the
// last killed writer left, up to its first line) and any moment of its first few rounds. The
// first run is a measuring one: it lets the writer report `rounds` + 1 lines and kills it right
// after the last, so that the length of a start and of a round are known before any kill is
// placed inside them. Later runs keep those lengths up to date, so the points follow the
// machine's speed even when it changes during the test.
class KillPlanner {
  public:
    explicit KillPlanner(std::uint32_t seed, std::size_t rounds = 3) : rng_(seed), rounds_(rounds) {}

    KillPoint next() {
        KillPoint point;
        if (!measured_) {
            point.after_lines = rounds_ + 1;
            return point;
        }
        point.after_lines = rng_() % (rounds_ + 1);
        const auto span = point.after_lines == 0 ? start_ : round_;
        std::uniform_int_distribution<KillClock::rep> within(0, span.count());
        point.then = KillClock::duration(within(rng_));
        return point;
    }

    void learn(const KilledRun& run) {
        const std::size_t read = run.read_before_kill;
        if (read > 0) {
            start_ = run.arrived.front();
        } else if (run.lines.empty()) {
            start_ = std::max(start_, run.killed);  // the start lasted at least until the kill
        }
        if (read >= 2) {
            round_ = (run.arrived[read - 1] - run.arrived.front()) / static_cast<KillClock::rep>(read - 1);
            measured_ = true;
        }
        if (read >= 1 && run.lines.size() == read) {
            // No round ended between the last line and the kill: a round takes at least that long.
            round_ = std::max(round_, run.killed - run.arrived[read - 1]);
        }
    }

  private:
    std::mt19937 rng_;
    std::size_t rounds_;
    bool measured_ = false;
    KillClock::duration start_{};
    KillClock::duration round_{};
};

// How many times a kill test kills its writer: a short run by default, more when
// DRAV_KILL_RUNS asks for a longer run by hand.
inline int kill_runs(int short_run) {
    const char* text = std::getenv("DRAV_KILL_RUNS");
    const int asked = text != nullptr ? std::atoi(text) : 0;
    return asked > 0 ? asked : short_run;
}

}  // namespace drav_test
