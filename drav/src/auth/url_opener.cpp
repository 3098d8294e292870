#include "auth/url_opener.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "drav_base/runtime/runtime.h"
#include "drav_credential/util/url.h"

extern char** environ;

namespace drav::auth {

namespace {

bool loopback_host(const drav_credential::util::Url& url) {
  const std::string host = url.host_unbracketed();
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8, written as the URL parser normalises IPv4 hosts.
  return url.host_is_ip() && host.rfind("127.", 0) == 0;
}

}  // namespace

drav_base::Result<void, std::string> check_openable_url(const std::string& url) {
  auto parsed = drav_credential::util::Url::parse(url);
  if (!parsed) return drav_base::Err("not a URL: " + parsed.error().text);
  const std::string& scheme = parsed.value().scheme();
  if (scheme == "https" && !parsed.value().host().empty()) return {};
  if (scheme == "http" && loopback_host(parsed.value())) return {};
  return drav_base::Err(std::string("refusing to open a URL that is neither https nor http to this machine: ") + url);
}

drav_base::runtime::Task<drav_base::Result<void, std::string>> open_url(std::string url) {
  if (auto checked = check_openable_url(url); !checked) co_return checked;
  auto running = drav_base::runtime::spawn_blocking([url]() -> drav_base::Result<void, std::string> {
    std::string program = "xdg-open";
    std::vector<char*> argv{program.data(), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    const int started = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (started != 0) return drav_base::Err("cannot start xdg-open: " + std::string(std::strerror(started)));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return drav_base::Err("waiting for xdg-open failed: " + std::string(std::strerror(errno)));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status)) return drav_base::Err("xdg-open exited with status " + std::to_string(WEXITSTATUS(status)));
    return drav_base::Err(std::string("xdg-open ended by a signal"));
  });
  co_return co_await std::move(running);
}

}  // namespace drav::auth
