#include "nalvo/client/url_scheme_handler.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "nalvo/client/xdg_places.h"

extern char** environ;

namespace nalvo::client {
namespace {

// An Exec argument: quoted, with the characters the desktop-entry rules reserve inside quotes
// escaped; then the backslashes doubled once more, as every string value of the file is.
std::string exec_argument(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (const char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

void run(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int started = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (started != 0) throw std::runtime_error("cannot run " + arguments[0] + ": " + std::strerror(started));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waiting for " + arguments[0] + " failed: " + std::strerror(errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(arguments[0] + " could not register the link handler");
  }
}

}  // namespace

std::string url_handler_desktop_entry(const std::filesystem::path& player) {
  std::string mime;
  for (const std::string& scheme : kPlayerLinkSchemes) mime += "x-scheme-handler/" + scheme + ";";
  const std::string path = player.string();
  if (path.find_first_of("\r\n") != std::string::npos) throw std::runtime_error("the player's path has a line break");
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Vesk Player\n"
         "Comment=Opens Vesk project, workspace and state links\n"
         "Exec=" + exec_argument(path) + " %u\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "Categories=Graphics;3DGraphics;\n"
         "MimeType=" + mime + "\n";
}

std::filesystem::path install_url_scheme_handler(const std::filesystem::path& player) {
  const std::filesystem::path data = xdg_data_home();
  if (data.empty()) throw std::runtime_error("no data folder to install the link handler in (HOME is not set)");
  const std::filesystem::path folder = data / "applications";
  const std::filesystem::path entry = folder / "vesk-player.desktop";
  std::filesystem::create_directories(folder);
  const std::filesystem::path temporary = entry.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << url_handler_desktop_entry(std::filesystem::absolute(player));
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + temporary.string());
  }
  std::filesystem::rename(temporary, entry);
  std::vector<std::string> command{"xdg-mime", "default", entry.filename().string()};
  for (const std::string& scheme : kPlayerLinkSchemes) command.push_back("x-scheme-handler/" + scheme);
  run(command);
  return entry;
}

}  // namespace nalvo::client
