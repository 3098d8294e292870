#pragma once

// Browser sign-in: the player opens the service's sign-in start page, and the service sends
// the browser back to "vesk://auth-callback?token=...&server=...", which reaches the player as
// an opened link. A callback counts only while a sign-in the player started runs, and only
// when it names the service that sign-in was started for; the token is kept under the account
// of that service.

#include <optional>
#include <string>

#include "nalvo/client/session_token_store.h"

namespace nalvo::client {

struct SignInResult {
  enum class Kind {
    not_a_callback,  // an ordinary link
    ignored,         // a callback nobody asked for, or for another service: consumed, nothing changes
    signed_in,       // token stored; `address` is the runtime address to use when not empty
    not_completed,   // a callback without a token: the stored token is removed
  };
  Kind kind = Kind::not_a_callback;
  std::string token;
  std::string address;
  std::string status;  // the status line to show, empty when unchanged
};

class SignIn {
 public:
  explicit SignIn(std::string hosted_server_url) : hosted_(std::move(hosted_server_url)) {}

  // The start page to open in the browser, or nothing when a sign-in already runs.
  std::optional<std::string> begin(const std::string& server_url, const std::string& client_id);
  bool running() const { return running_; }
  // The user gave up (the browser step failed or was closed).
  std::string cancel();
  SignInResult handle_callback(const std::string& url, SessionTokenStore* store);

 private:
  std::string hosted_;
  std::string server_;
  bool running_ = false;
};

}  // namespace nalvo::client
