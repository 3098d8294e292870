/*
 * Answers questions about tokens from maps that a test fills with put, describe and
 * describe_prefix, all under one mutex. Storing and decoding are separate: a token that was put
 * can be loaded, but decode fails for it until it or a prefix of it is described. Loading also
 * holds the recipient against the root domains kept with the token.
 */
#pragma once
// A credential store in memory for the transport's tests: stored tokens per key and identity
// with their root domains, and the claims of every token the test knows. A token the test
// has not described does not decode.
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "drav_transport/auth/token_source.h"

namespace fake_tokens {

namespace rt = drav_base::runtime;
using drav_transport::TextError;
using drav_transport::auth::TokenClaims;

class FakeTokens final : public drav_transport::auth::TokenSource {
 public:
  struct Entry {
    std::string identity;
    std::string token;
    std::vector<std::string> roots;
  };

  // Keys are kept without trailing "/", as the real store keeps them.
  static std::string trimmed(std::string key) {
    while (!key.empty() && key.back() == '/') key.pop_back();
    return key;
  }

  // Keeps one entry per identity under a key: a second put replaces token and roots in place, so
  // the order of load_identities is that of the first puts. It locks mu itself, so a caller must
  // not hold it.
  void put(const std::string& key, const std::string& identity, const std::string& token,
           std::vector<std::string> roots = {}) {
    std::lock_guard lock(mu);
    auto& entries = stored[trimmed(key)];
    for (auto& e : entries)
      if (e.identity == identity) {
        e.token = token;
        e.roots = std::move(roots);
        return;
      }
    entries.push_back(Entry{identity, token, std::move(roots)});
  }
  void describe(const std::string& token, std::uint64_t expires_at_ms, std::vector<std::string> roots) {
    std::lock_guard lock(mu);
    claims[token] = TokenClaims{expires_at_ms, std::move(roots)};
  }
  // Every token beginning with `prefix` that has no claims of its own decodes to these.
  void describe_prefix(const std::string& prefix, std::uint64_t expires_at_ms, std::vector<std::string> roots) {
    std::lock_guard lock(mu);
    prefixes[prefix] = TokenClaims{expires_at_ms, std::move(roots)};
  }
  std::optional<Entry> entry(const std::string& key, const std::string& identity) {
    std::lock_guard lock(mu);
    // Indexing adds an empty list for an unknown key; that changes the map, so even this lookup
    // needs the lock.
    for (const auto& e : stored[trimmed(key)])
      if (e.identity == identity) return e;
    return std::nullopt;
  }

  rt::Task<drav_base::Result<std::string, TextError>> load_user_token(std::string recipient, std::string key,
                                                                      std::string identity) override {
    std::lock_guard lock(mu);
    for (const auto& e : stored[trimmed(key)])
      if (e.identity == identity) {
        // An entry without roots goes to any recipient. A recipient outside the roots gets the
        // same error as a missing token; leaving the loop is enough, as no other entry has this
        // identity.
        if (!e.roots.empty() && !domain_in_root_domains(recipient, e.roots)) break;
        co_return e.token;
      }
    co_return drav_base::Err(TextError{"No token stored"});
  }
  rt::Task<std::vector<std::string>> load_identities(std::string key) override {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : stored[trimmed(key)]) out.push_back(e.identity);
    co_return out;
  }
  rt::Task<drav_base::Result<void, TextError>> store_user_token(std::vector<std::string> roots, std::string key,
                                                                std::string identity, std::string token) override {
    // A failed store changes nothing and is not counted, so stores gives successes only.
    if (fail_stores) co_return drav_base::Err(TextError{"disk full"});
    ++stores;
    // put takes mu, which is not recursive; locking it here as well would deadlock.
    put(key, identity, token, std::move(roots));
    co_return drav_base::Result<void, TextError>{};
  }
  drav_base::Result<TokenClaims, TextError> decode(std::string_view token) const override {
    std::lock_guard lock(mu);
    // Claims of the exact token win over those of a prefix. Expiry is not checked here, so a token
    // described as expired still decodes.
    auto it = claims.find(std::string(token));
    if (it != claims.end()) return it->second;
    // Prefixes are tried in sorted order, so of two that fit the shorter one decides: "token-"
    // comes before "token-for-".
    for (const auto& [prefix, c] : prefixes)
      if (token.starts_with(prefix)) return c;
    return drav_base::Err(TextError{"InvalidToken"});
  }
  // Uses its arguments alone and takes no lock, which lets load_user_token call it while holding
  // mu.
  bool domain_in_root_domains(std::string_view domain, const std::vector<std::string>& roots) const override {
    for (const auto& root : roots) {
      if (root == domain) return true;
      if (root.empty() || domain.size() <= root.size() || !domain.ends_with(root)) continue;
      // The match has to start at a label: for "a.example.com" and root "example.com" the
      // character at 13 - 11 - 1 = 1 is a dot, while "badexample.com" has a "d" at 2 and fails. A
      // root that begins with a dot brings its own boundary.
      if (root.front() == '.' || domain[domain.size() - root.size() - 1] == '.') return true;
    }
    return false;
  }

  std::atomic<bool> fail_stores{false};
  std::atomic<int> stores{0};

 private:
  // Mutable so that decode, which is const, can lock it.
  mutable std::mutex mu;
  std::map<std::string, std::vector<Entry>> stored;
  std::map<std::string, TokenClaims> claims;
  std::map<std::string, TokenClaims> prefixes;
};

// Milliseconds since the Unix epoch, an hour from now or an hour ago.
inline std::uint64_t in_an_hour() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count()) +
         3600000;
}
// An hour ahead less two hours: now + 3600000 - 7200000 is now - 3600000.
inline std::uint64_t an_hour_ago() { return in_an_hour() - 7200000; }

}  // namespace fake_tokens
