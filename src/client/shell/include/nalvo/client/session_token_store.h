#pragma once

// Where the player keeps its session token between launches: the Secret Service (the
// desktop's keyring) under the player's session service name and the account of the server,
// or, where no Secret Service answers, a file only the user can read in the data folder.

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace nalvo::client {

inline constexpr const char* kSessionServiceName = "app.vesk.player.session";

// The account of a server: scheme ("grpcs" read as "https", "grpc" as "http", "https" when
// none), host and port; path, query and user are dropped. A text without a host is its own
// account. An empty server means the hosted service.
std::string session_token_account(const std::string& server, const std::string& hosted_server_url);

class SessionTokenStore {
 public:
  virtual ~SessionTokenStore() = default;
  // Empty when there is none or it cannot be read.
  virtual std::string load(const std::string& account) = 0;
  // Stores the token, or removes it when the token is empty. False when the store failed.
  virtual bool save(const std::string& account, const std::string& token) = 0;
  virtual std::string describe() const = 0;
};

// The token file: a 0600 file of "account<TAB>token" lines, replaced through a temporary file.
class FileSessionTokenStore final : public SessionTokenStore {
 public:
  explicit FileSessionTokenStore(std::filesystem::path file) : file_(std::move(file)) {}
  std::string load(const std::string& account) override;
  bool save(const std::string& account, const std::string& token) override;
  std::string describe() const override { return "the token file " + file_.string(); }

 private:
  std::map<std::string, std::string> read() const;
  std::filesystem::path file_;
};

// The Secret Service through libsecret.
class SecretServiceTokenStore final : public SessionTokenStore {
 public:
  std::string load(const std::string& account) override;
  bool save(const std::string& account, const std::string& token) override;
  std::string describe() const override { return "the Secret Service"; }
  // Whether a Secret Service answers on this session bus.
  static bool available();
};

// The Secret Service when one answers, else the token file in the data folder ("Vesk
// Player/session-tokens"); null when neither has a place.
std::unique_ptr<SessionTokenStore> open_session_token_store();

}  // namespace nalvo::client
