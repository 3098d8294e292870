/*
 * The constructor starts the bus, waits for its socket, starts the keyring daemon on it, hands
 * over the password and waits for the login keyring to appear. A failed step returns early and
 * leaves ready() false, so callers check that before using the bus address. The destructor stops
 * the daemons in reverse order.
 */
#pragma once
// A real Secret Service for tests: a private D-Bus session bus and gnome-keyring-daemon on it,
// with its keyrings in a temporary directory and the login keyring created and unlocked with a
// test password. Nothing touches the user's own session or keyrings. Both daemons are this
// object's children and end with it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "drav_test/temp_dir.h"

extern char** environ;

namespace drav_credential_test {

class SecretServiceSession {
 public:
  SecretServiceSession() : dir_("drav-secret-service") {
    namespace fs = std::filesystem;
    fs::create_directories(dir_.path() / "data");
    fs::create_directories(dir_.path() / "run");
    // A runtime directory is expected to be accessible to its owner only.
    fs::permissions(dir_.path() / "run", fs::perms::owner_all);
    address_ = "unix:path=" + (dir_.path() / "run" / "bus").string();
    const std::string env_prefix[] = {"XDG_DATA_HOME=" + (dir_.path() / "data").string(),
                                      "XDG_RUNTIME_DIR=" + (dir_.path() / "run").string(),
                                      "HOME=" + dir_.path().string(), "DBUS_SESSION_BUS_ADDRESS=" + address_};
    for (const auto& e : env_prefix) env_.push_back(e);
    // Copies the rest of the environment but skips the names set above, because with two entries
    // of one name it is unclear which a program reads. DISPLAY is dropped with no replacement, so
    // the daemons see no X display.
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      if (entry.starts_with("XDG_DATA_HOME=") || entry.starts_with("XDG_RUNTIME_DIR=") || entry.starts_with("HOME=") ||
          entry.starts_with("DBUS_SESSION_BUS_ADDRESS=") || entry.starts_with("DISPLAY="))
        continue;
      env_.push_back(std::string(entry));
    }
    // With --nofork the daemon stays the process that was spawned, so bus_pid_ is the one to
    // signal later.
    if (!spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + address_}, bus_pid_, nullptr))
      return;
    if (!wait_for([&] { return std::filesystem::exists(dir_.path() / "run" / "bus"); })) return;
    int in = -1;
    if (!spawn({"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, keyring_pid_,
               &in))
      return;
    // Sent without a newline, which would count as part of the password; closing the pipe marks
    // its end.
    const std::string password = "test password";
    (void)!::write(in, password.data(), password.size());
    ::close(in);
    ready_ = wait_for([&] { return std::filesystem::exists(dir_.path() / "data" / "keyrings" / "login.keyring"); });
    // The daemon claims its bus name right after creating the keyring.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

  // The keyring daemon is a client of the bus, so it goes first. Members are destroyed after this
  // body, so dir_ is still there while both shut down.
  ~SecretServiceSession() {
    stop_keyring();
    if (bus_pid_ > 0) {
      ::kill(bus_pid_, SIGTERM);
      ::waitpid(bus_pid_, nullptr, 0);
    }
  }

  bool ready() const { return ready_; }
  const std::string& bus_address() const { return address_; }
  const std::filesystem::path& root() const { return dir_.path(); }

  void stop_keyring() {
    if (keyring_pid_ > 0) {
      ::kill(keyring_pid_, SIGTERM);
      ::waitpid(keyring_pid_, nullptr, 0);
      // Makes a second call harmless: the destructor calls this again, and the old pid might by
      // then belong to another process.
      keyring_pid_ = -1;
    }
  }

 private:
  // Starts argv[0], which must be a full path, with env_ as its whole environment. With stdin_fd
  // given, the caller receives the write end of the child's standard input and has to close it.
  bool spawn(std::vector<std::string> argv, pid_t& pid, int* stdin_fd) {
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int fds[2] = {-1, -1};
    if (stdin_fd) {
      if (::pipe(fds) != 0) return false;
      posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
      // If the child kept its own copy of the write end, it would never see the end of its input.
      posix_spawn_file_actions_addclose(&actions, fds[1]);
    }
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const bool ok = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (stdin_fd) {
      ::close(fds[0]);
      *stdin_fd = fds[1];
    }
    // posix_spawn leaves the pid unspecified on failure, and the destructor signals any pid above
    // 0.
    if (!ok) pid = -1;
    return ok;
  }

  template <class Condition>
  static bool wait_for(Condition condition) {
    // 100 tries 50 ms apart, so it gives up after about 5 seconds.
    for (int i = 0; i < 100; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  drav_test::TempDir dir_;
  std::string address_;
  std::vector<std::string> env_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  bool ready_ = false;
};

}  // namespace drav_credential_test
