#pragma once
// A gRPC remote on loopback with TLS (its authority trusted through the gRPC roots variable),
// announcing its own authentication endpoint, and the token store of the process in a
// temporary folder with its key in the owner-only fallback file; users signed in with tokens
// made here, which the remote knows by name.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drav.h"
#include "drav_test/program_wide.h"
#include "drav_test/temp_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

extern char** environ;

namespace remote_fixture {

inline std::string text(const DravString& s) { return s.ptr ? std::string(s.ptr, s.len) : std::string(); }
inline DravString str(const std::string& s) { return DravString{s.data(), s.size()}; }
DravString str(std::string&&) = delete;

inline std::string b64url(std::string_view in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (unsigned char c : in) {
    bits = (bits << 8) | c;
    held += 8;
    while (held >= 6) {
      held -= 6;
      out += t[(bits >> held) & 63];
    }
  }
  if (held > 0) out += t[(bits << (6 - held)) & 63];
  return out;
}

// A user token for `sub`, good until 2100, issued by and meant for `aud`.
inline std::string jwt(const std::string& sub, const std::string& name, const std::string& aud = "localhost") {
  return b64url(R"({"alg":"RS256"})") + "." +
         b64url(R"({"iss":")" + aud + R"(","sub":")" + sub + R"(","name":")" + name +
                R"(","exp":4102444800,"aud":")" + aud + "\"}") +
         ".sig";
}

// Every event of a call, with its texts and numbers.
struct Event {
  std::uint32_t kind = 0;
  std::int64_t number = 0;  // code, status, count or time
  std::vector<std::string> texts;
  std::vector<std::uint8_t> id;  // kind 125: the branch
};

struct Recorder {
  std::mutex mu;
  std::vector<Event> events;

  static void callback(const DravEvent* event, std::uint64_t user_data) {
    auto* self = reinterpret_cast<Recorder*>(user_data);
    Event e;
    e.kind = event->kind;
    const auto& d = event->data;
    switch (event->kind) {
      case DRAV_EVENT_ERROR: e.number = d.error.code; e.texts = {text(d.error.message)}; break;
      case DRAV_EVENT_COMPLETION: e.number = d.completion.status; break;
      case DRAV_EVENT_AUTH_OPEN_URL: e.texts = {text(reinterpret_cast<const DravAuthOpenUrlEventData*>(&d)->url)}; break;
      case DRAV_EVENT_AUTH_USER_INFO: {
        auto* u = reinterpret_cast<const DravAuthUserInfoEventData*>(&d);
        e.texts = {text(u->user_id), text(u->display_name)};
        break;
      }
      case DRAV_EVENT_LOCK_ACQUIRED: e.texts = {text(d.lock_acquired.path)}; break;
      case DRAV_EVENT_LOCK_NOT_ACQUIRED: e.texts = {text(d.lock_not_acquired.path)}; break;
      case DRAV_EVENT_LOCK_RELEASED: e.texts = {text(d.lock_released.path)}; break;
      case DRAV_EVENT_PATH_IGNORED: e.texts = {text(d.path_ignored.path)}; break;
      case DRAV_EVENT_REPOSITORY_CLONE_DONE:
        // Files and bytes written, files and bytes found.
        e.number = static_cast<std::int64_t>(d.clone_done.count.files_completed);
        e.texts = {std::to_string(d.clone_done.count.bytes_written), std::to_string(d.clone_done.count.files_discovered),
                   std::to_string(d.clone_done.count.bytes_discovered)};
        break;
      case DRAV_EVENT_LOG:
        e.number = d.log.level;
        e.texts = {text(d.log.target), text(d.log.message)};
        break;
      case DRAV_EVENT_LOCK_STATUS_COUNT:
      case DRAV_EVENT_LOCK_QUERY_COUNT: e.number = static_cast<std::int64_t>(d.lock_count.count); break;
      case DRAV_EVENT_LOCK_STATUS:
        e.texts = {text(d.lock_status.path), text(d.lock_status.owner)};
        e.number = static_cast<std::int64_t>(d.lock_status.timestamp_ms);
        break;
      case DRAV_EVENT_LOCK_QUERY:
        e.texts = {text(d.lock_query.path), text(d.lock_query.owner)};
        e.number = static_cast<std::int64_t>(d.lock_query.timestamp_ms);
        e.id.assign(d.lock_query.branch, d.lock_query.branch + 16);
        break;
      default: break;
    }
    std::lock_guard lock(self->mu);
    self->events.push_back(std::move(e));
  }
  std::uint64_t data() { return reinterpret_cast<std::uint64_t>(this); }
  std::vector<Event> of(std::uint32_t kind) {
    std::lock_guard lock(mu);
    std::vector<Event> out;
    for (auto& e : events)
      if (e.kind == kind) out.push_back(e);
    return out;
  }
  std::vector<std::string> texts(std::uint32_t kind, std::size_t at = 0) {
    std::vector<std::string> out;
    for (auto& e : of(kind)) out.push_back(e.texts.at(at));
    return out;
  }
  // The messages of the log lines whose text holds `part`.
  std::vector<std::string> logged(const std::string& part) {
    std::vector<std::string> out;
    for (auto& e : of(DRAV_EVENT_LOG))
      if (e.texts.size() == 2 && e.texts[1].find(part) != std::string::npos) out.push_back(e.texts[1]);
    return out;
  }
  std::string error() {
    auto errors = of(DRAV_EVENT_ERROR);
    return errors.empty() ? std::string() : errors.back().texts[0];
  }
};

// The test remote, run as a process of its own and driven through its standard input. A
// restartable remote keeps its records in its folder and can be killed and started again on
// the same port, the same remote to its clients.
class Remote {
 public:
  drav_test::TempDir dir{"drav-remote"};

  explicit Remote(bool restartable = false) : restartable_(restartable) {
    spawn(restartable ? "0" : "");
    std::istringstream first(read_line());
    std::string ca;
    first >> port_ >> ca;
    if (port_.empty() || ca.empty()) throw std::runtime_error("the remote did not start");
    // The remote's certificate names localhost and is issued by the authority it made.
    ::setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", ca.c_str(), 1);
    ::setenv("DRAV_AUTH_PATH", (dir.path() / "tokens").c_str(), 1);
    ::setenv("DRAV_AUTH_STORE", "fallback", 1);
  }
  ~Remote() {
    if (pid_ == 0) return;
    std::fputs("quit\n", in_);
    std::fclose(in_);
    int status = 0;
    waitpid(pid_, &status, 0);
    std::fclose(out_);
  }

  // Kills the remote at once (SIGKILL): its connections end as a crashed service's do.
  void kill() {
    std::lock_guard lock(mu_);
    if (pid_ == 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    std::fclose(in_);
    std::fclose(out_);
    pid_ = 0;
  }
  // Starts a killed restartable remote again on its port and folder.
  void start_again() {
    if (!restartable_ || pid_ != 0) throw std::runtime_error("only a killed restartable remote starts again");
    std::lock_guard lock(mu_);
    // The port may still be held for a moment by the killed process's sockets.
    for (int attempt = 0;; ++attempt) {
      spawn(port_);
      std::string line;
      char buffer[4096];
      if (std::fgets(buffer, sizeof buffer, out_)) line = buffer;
      if (line.rfind(port_ + " ", 0) == 0) return;
      int status = 0;
      waitpid(pid_, &status, 0);
      std::fclose(in_);
      std::fclose(out_);
      pid_ = 0;
      if (attempt == 50) throw std::runtime_error("the remote did not start again on port " + port_);
      ::usleep(100000);
    }
  }
  bool running() const { return pid_ != 0; }

  std::string auth_url() const { return "https://localhost:" + port_; }
  std::string url() const { return "grpcs://localhost:" + port_; }

  // One command and its answer.
  std::string command(const std::string& line) {
    std::lock_guard lock(mu_);
    std::fputs((line + "\n").c_str(), in_);
    std::fflush(in_);
    return read_line();
  }
  std::size_t count(const std::string& method) { return std::stoul(command("count " + method)); }
  // Requests read so far from storage streams of a kind ("Get", "Put", ...).
  std::size_t requests(const std::string& stream) { return std::stoul(command("requests " + stream)); }
  int port() const { return std::stoi(port_); }
  void clear_calls() { command("clear"); }
  void fail_next(const std::string& method, int code) { command("fail " + method + " " + std::to_string(code)); }

  // Signs the user in (the token stored under the remote's endpoint) and makes it known to
  // the remote.
  void sign_in(const std::string& user_id, const std::string& name) {
    const std::string token = jwt(user_id, name);
    command("user " + token + " " + user_id + " " + name);
    drav_globals_t globals{};
    DravAuthLoginWithTokenArgs args{};
    args.token = str(token);
    const std::string kind = "drav";
    args.provider = str(kind);
    const std::string endpoint = auth_url();
    args.auth_url = str(endpoint);
    Recorder r;
    if (drav_auth_login_with_token(&globals, &args, r.data(), &Recorder::callback) != 0)
      throw std::runtime_error("sign-in failed: " + r.error());
  }

 private:
  void spawn(const std::string& port) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::string program = REMOTE_SERVER_PATH;
    std::string folder = (dir.path() / "remote").string();
    std::string port_text = port;
    char* argv[] = {program.data(), folder.data(), port.empty() ? nullptr : port_text.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0)
      throw std::runtime_error("starting the remote failed");
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    ::fcntl(to_child[1], F_SETFD, FD_CLOEXEC);
    ::fcntl(from_child[0], F_SETFD, FD_CLOEXEC);
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
  }
  std::string read_line() {
    char buffer[4096];
    if (!std::fgets(buffer, sizeof buffer, out_)) throw std::runtime_error("the remote ended");
    std::string line(buffer);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  pid_t pid_ = 0;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  std::string port_;
  std::mutex mu_;
  bool restartable_ = false;
};

}  // namespace remote_fixture
