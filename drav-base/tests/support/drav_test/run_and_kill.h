#pragma once
// Runs a program for a while, kills it with SIGKILL and returns what it wrote to its standard
// output: crash tests start a writer, kill it at a random moment and then check that everything
// the writer reported as durable is still there.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace drav_test {

inline std::string run_and_kill(const std::vector<std::string>& argv, std::chrono::milliseconds run_for) {
    int out[2];
    if (::pipe(out) != 0) {
        ADD_FAILURE() << "cannot make a pipe";
        return {};
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::this_thread::sleep_for(run_for);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << argv[0] << " ended by itself with status " << status;
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    return text;
}

}  // namespace drav_test
