#include "nalvo/client/sign_in.h"

#include <algorithm>
#include <map>

#include "nalvo/client/client_target.h"
#include "nalvo/client/deep_links.h"

namespace nalvo::client {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The host of an address or URL, lower-cased, without port or brackets.
std::string host_of(const std::string& text) {
  const std::string account = session_token_account(text, text);
  const auto start = account.find("://");
  if (start == std::string::npos) return {};
  std::string host = account.substr(start + 3);
  if (!host.empty() && host.front() == '[') return lower(host.substr(1, host.find(']') - 1));
  return lower(host.substr(0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':')));
}

}  // namespace

std::optional<std::string> SignIn::begin(const std::string& server_url, const std::string& client_id) {
  if (running_) return std::nullopt;
  running_ = true;
  server_ = server_url.empty() ? hosted_ : server_url;
  std::string base = server_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/auth/native/start?clientId=" + url_encode(client_id) + "&callback=" + url_encode("vesk://auth-callback");
}

std::string SignIn::cancel() {
  running_ = false;
  return "Sign in canceled";
}

SignInResult SignIn::handle_callback(const std::string& url, SessionTokenStore* store) {
  SignInResult result;
  const auto colon = url.find("://");
  if (colon == std::string::npos) return result;
  const std::string scheme = lower(url.substr(0, colon));
  const std::string rest = url.substr(colon + 3);
  const std::string host = lower(rest.substr(0, rest.find_first_of("/?#")));
  if ((scheme != "vesk" && scheme != "nalvo") || host != "auth-callback") return result;
  result.kind = SignInResult::Kind::ignored;
  if (!running_) return result;

  std::map<std::string, std::string> query;  // the last value of a repeated name wins
  if (const auto q = rest.find('?'); q != std::string::npos) {
    std::string items = rest.substr(q + 1);
    items = items.substr(0, items.find('#'));
    size_t at = 0;
    while (at <= items.size()) {
      const size_t end = std::min(items.find('&', at), items.size());
      const std::string item = items.substr(at, end - at);
      const auto eq = item.find('=');
      if (!item.empty()) query[url_decode(item.substr(0, eq))] = eq == std::string::npos ? "" : url_decode(item.substr(eq + 1));
      at = end + 1;
    }
  }
  const std::string token = query["token"];
  const std::string server = query["server"];
  // A server other than the one the sign-in was started for would take the token elsewhere.
  if (!server.empty()) {
    const std::string named = host_of(server);
    const bool same_service = named == host_of(server_) ||
                              (host_of(server_) == host_of(hosted_) && named == host_of(std::string(kHostedLiveUpdateAddress)));
    if (!same_service) return result;
  }
  running_ = false;
  const std::string account = session_token_account(server_, hosted_);
  if (token.empty()) {
    if (store != nullptr) store->save(session_token_account("", hosted_), "");
    result.kind = SignInResult::Kind::not_completed;
    result.status = "Sign-in did not complete. Choose Sign In to try again.";
    return result;
  }
  if (store != nullptr) store->save(account, token);
  result.kind = SignInResult::Kind::signed_in;
  result.token = token;
  if (!server.empty()) result.address = server.rfind("https://", 0) == 0 ? "grpcs://" + server.substr(8) : server;
  result.status = "Connecting to Vesk";
  return result;
}

}  // namespace nalvo::client
