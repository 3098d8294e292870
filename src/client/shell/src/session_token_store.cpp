/*
 * Keeps session tokens per account, either in the desktop keyring through libsecret or in a
 * tab-separated file readable by its owner only. The opening function picks the keyring when its
 * service answers and falls back to the file. Account names come from a server address reduced to
 * scheme, host and port, so different spellings of one server can share a token. In both stores,
 * saving an empty token deletes the entry and loading a missing one gives an empty string.
 */
#include "nalvo/client/session_token_store.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "nalvo/client/xdg_places.h"

namespace nalvo::client {
namespace {

// The static schema outlives each call that receives its pointer; lookup, clear and store must use
// the same one to match the same entries.
const SecretSchema* token_schema() {
  static const SecretSchema schema = {"app.vesk.player.SessionToken",
                                      SECRET_SCHEMA_NONE,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

}  // namespace

std::string session_token_account(const std::string& server, const std::string& hosted_server_url) {
  const std::string text = server.empty() ? hosted_server_url : server;
  std::string scheme, rest = text;
  if (const auto colon = text.find("://"); colon != std::string::npos) {
    scheme = text.substr(0, colon);
    rest = text.substr(colon + 3);
  }
  // Cut the path, query and fragment first, so that an '@' or ':' inside them isn't taken for a
  // user or port separator.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  std::string host = rest, port;
  // A bracketed IPv6 address contains colons itself: "[::1]:8080" must split after the bracket
  // into "[::1]" and "8080".
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos) return text;
    host = rest.substr(0, close + 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else if (const auto colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty() || (!port.empty() && port.find_first_not_of("0123456789") != std::string::npos)) return text;
  if (scheme.empty()) scheme = "https";
  if (scheme == "grpcs") scheme = "https";
  if (scheme == "grpc") scheme = "http";
  return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

// A missing file gives an empty map. Lines without a tab are skipped, and emplace keeps the first
// of two lines for the same account.
std::map<std::string, std::string> FileSessionTokenStore::read() const {
  std::map<std::string, std::string> tokens;
  std::ifstream in(file_);
  std::string line;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos) tokens.emplace(line.substr(0, tab), line.substr(tab + 1));
  }
  return tokens;
}

std::string FileSessionTokenStore::load(const std::string& account) {
  const std::map<std::string, std::string> tokens = read();
  const auto found = tokens.find(account);
  return found == tokens.end() ? std::string() : found->second;
}

// Rewrites the whole file from the map read back, so the other accounts' tokens carry over. The
// new content goes to a temporary file that replaces the real one only after each step has
// succeeded.
bool FileSessionTokenStore::save(const std::string& account, const std::string& token) {
  // Line breaks and tabs would change the file's shape.
  if (account.find_first_of("\t\r\n") != std::string::npos || token.find_first_of("\t\r\n") != std::string::npos) {
    return false;
  }
  std::map<std::string, std::string> tokens = read();
  if (token.empty()) {
    // Deleting an account that isn't there counts as success and leaves the file untouched.
    if (tokens.erase(account) == 0) return true;
  } else {
    tokens[account] = token;
  }
  std::error_code error;
  std::filesystem::create_directories(file_.parent_path(), error);
  if (error) return false;
  const std::string temporary = file_.string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string text;
  for (const auto& [a, t] : tokens) text += a + "\t" + t + "\n";
  // The mode given to open applies only when the file is created; a leftover temporary file would
  // keep its old permissions.
  bool ok = ::fchmod(fd, 0600) == 0;
  // write may accept only part of the data, so the loop continues from the first unwritten byte.
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename makes it current. The call stands left of && so
  // that it, like close below, runs even after an earlier failure.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temporary.c_str(), file_.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

std::string SecretServiceTokenStore::load(const std::string& account) {
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(token_schema(), nullptr, &error, "service", kSessionServiceName,
                                              "account", account.c_str(), nullptr);
  if (error != nullptr) g_error_free(error);
  // No entry and a failed lookup look the same to the caller: an empty token.
  if (secret == nullptr) return {};
  std::string token = secret;
  secret_password_free(secret);
  return token;
}

bool SecretServiceTokenStore::save(const std::string& account, const std::string& token) {
  GError* error = nullptr;
  secret_password_clear_sync(token_schema(), nullptr, &error, "service", kSessionServiceName, "account",
                             account.c_str(), nullptr);
  // Clearing an account that has no entry sets no error, so the test is on the error and not on
  // the return value.
  if (error != nullptr) {
    g_error_free(error);
    return false;
  }
  if (token.empty()) return true;
  const std::string label = "Vesk Player session (" + account + ")";
  const gboolean stored = secret_password_store_sync(token_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                     token.c_str(), nullptr, &error, "service", kSessionServiceName,
                                                     "account", account.c_str(), nullptr);
  if (error != nullptr) g_error_free(error);
  return stored != FALSE;
}

bool SecretServiceTokenStore::available() {
  // Without a session bus, the D-Bus library would try to launch one; there is no keyring then.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::filesystem::path runtime = xdg_runtime_dir();
  // An unset address is still fine if the runtime directory holds a socket named "bus", the usual
  // place for a user's session bus.
  if ((bus == nullptr || *bus == '\0') && (runtime.empty() || !std::filesystem::exists(runtime / "bus"))) return false;
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  if (service == nullptr) return false;
  // The service was fetched only to see whether it answers, so its reference is dropped here.
  g_object_unref(service);
  return true;
}

// Returns null when there is neither a keyring nor a data directory, so callers must check the
// result.
std::unique_ptr<SessionTokenStore> open_session_token_store() {
  if (SecretServiceTokenStore::available()) return std::make_unique<SecretServiceTokenStore>();
  const std::filesystem::path data = xdg_data_home();
  if (data.empty()) return nullptr;
  return std::make_unique<FileSessionTokenStore>(data / "Vesk Player" / "session-tokens");
}

}  // namespace nalvo::client
