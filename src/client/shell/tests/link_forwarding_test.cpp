#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "nalvo/client/link_forwarding.h"
#include "nalvo/client/url_scheme_handler.h"

namespace nalvo::client {
namespace {

using namespace std::chrono_literals;

std::filesystem::path scratch(const char* name) {
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / (std::string(name) + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(LinkForwarding, LinksReachTheListeningPlayerInOrder) {
  const std::filesystem::path socket = scratch("links") / "player.socket";
  EXPECT_FALSE(forward_link_to_running_player("vesk://x?p=1", socket)) << "nobody listens yet";
  LinkListener listener(socket);
  EXPECT_EQ(std::filesystem::status(socket).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string long_link = "vesk://127.0.0.1:50051?p=" + std::string(9000, 'a');
  for (const std::string& link : {std::string("vesk://127.0.0.1:50051?p=first"), long_link}) {
    ASSERT_TRUE(forward_link_to_running_player(link, socket));
  }
  EXPECT_EQ(listener.take_links(), (std::vector<std::string>{"vesk://127.0.0.1:50051?p=first", long_link}));
  EXPECT_TRUE(listener.take_links().empty());

  // Links the protocol cannot carry are refused before connecting.
  for (const std::string& bad : {std::string(), std::string("vesk://a?p=1\nvesk://b?p=2"),
                                 std::string(kMaxForwardedLinkBytes + 1, 'v')}) {
    EXPECT_FALSE(forward_link_to_running_player(bad, socket));
  }
  EXPECT_FALSE(listener.wait_for_link(50ms));
}

TEST(LinkForwarding, OneListenerPerSocketAndStaleSocketsReplaced) {
  const std::filesystem::path socket = scratch("stale") / "player.socket";
  {
    // A socket file whose player is gone: bound, then closed without unlinking.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  ASSERT_TRUE(std::filesystem::exists(socket));
  {
    LinkListener first(socket);
    EXPECT_THROW(LinkListener second(socket), std::runtime_error);
    ASSERT_TRUE(forward_link_to_running_player("vesk://h?p=still-first", socket));
    EXPECT_TRUE(first.wait_for_link(10s));
    EXPECT_EQ(first.take_links(), std::vector<std::string>{"vesk://h?p=still-first"});
  }
  EXPECT_FALSE(std::filesystem::exists(socket)) << "the socket goes with its listener";
}

TEST(LinkForwarding, AStalledSenderDoesNotBlockTheNextOne) {
  const std::filesystem::path socket = scratch("stall") / "player.socket";
  LinkListener listener(socket);
  const int stalled = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket.c_str());
  ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::send(stalled, "vesk://half", 11, 0), 11);  // never ends its line
  EXPECT_TRUE(forward_link_to_running_player("vesk://h?p=next", socket));
  ::close(stalled);
  EXPECT_EQ(listener.take_links(), std::vector<std::string>{"vesk://h?p=next"});
}

TEST(UrlSchemeHandler, DesktopEntryQuotesThePlayerPath) {
  const std::string entry = url_handler_desktop_entry("/opt/My Apps/$vesk\\player");
  EXPECT_NE(entry.find("Exec=\"/opt/My Apps/\\\\$vesk\\\\\\\\player\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/vesk;x-scheme-handler/vesk-player;x-scheme-handler/vesk-editor;"
                       "x-scheme-handler/nalvo;\n"),
            std::string::npos);
  EXPECT_THROW(url_handler_desktop_entry("/tmp/a\nExec=evil"), std::runtime_error);
}

// xdg-mime itself reads back the registration.
TEST(UrlSchemeHandler, InstalledAsTheDefaultForEveryScheme) {
  const std::filesystem::path home = scratch("xdg-home");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  const std::filesystem::path entry = install_url_scheme_handler("/usr/local/bin/vesk-player");
  EXPECT_EQ(entry, home / "data/applications/vesk-player.desktop");
  for (const std::string& scheme : kPlayerLinkSchemes) {
    const std::string command = "xdg-mime query default x-scheme-handler/" + scheme;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    ASSERT_TRUE(read) << scheme;
    EXPECT_EQ(std::string(line), "vesk-player.desktop\n") << scheme;
  }
}

}  // namespace
}  // namespace nalvo::client
