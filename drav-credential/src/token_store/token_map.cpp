/*
 * Turns a TokenMap into the TOML text of the token file and back, and takes apart the keys under
 * which entries are stored. format_token_map and parse_token_map mirror each other: the parser
 * demands `remotes` and `token` even when they hold nothing, so the writer spells out empty arrays
 * for them. Both stop at the first problem and return a message, never a partial map. The key
 * functions treat an entry's key as an auth URL, optionally followed by a slash and a resource.
 */
#include "drav_credential/token_store/token_map.h"

#include <toml++/toml.h>

#include "drav_base/encoding/toml_string.h"
#include "drav_credential/util/url.h"
#include "util/utf8.h"

namespace drav_credential::token_store {

namespace {

void put_string(std::string& out, std::string_view s) { out += drav_base::encoding::toml_basic_string(s); }

// Accepts upper and lower case digits alike, but exactly 32 of them: 31 digits, or 32 with a dash
// among them, are an ordinary path segment.
bool is_hex_resource(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

const toml::table* table_of(const toml::node* node) { return node ? node->as_table() : nullptr; }

// An absent key and a value of another type give different messages; `where` only names the
// surrounding table in them. Numbers and booleans are not converted to strings.
drav_base::Result<std::string, std::string> string_at(const toml::table& t, std::string_view key,
                                                      std::string_view where) {
  const toml::node* node = t.get(key);
  if (!node) return drav_base::Err("missing field `" + std::string(key) + "` in " + std::string(where));
  const auto* value = node->as_string();
  if (!value) return drav_base::Err("invalid type for `" + std::string(key) + "` in " + std::string(where));
  return value->get();
}

}  // namespace

drav_base::Result<std::string, std::string> format_token_map(const TokenMap& map) {
  std::string out;
  // Without this line an empty map would become an empty document, which parse_token_map rejects
  // for its missing `remotes`.
  if (map.remotes.empty()) return std::string("remotes = []\n");
  // TOML text must be UTF-8, so one bad string would make the whole file unparsable at the next
  // read. Refusing it here keeps the file as it was.
  auto check = [](std::string_view s) { return util::is_utf8(s); };
  for (const RemoteIdentity& remote : map.remotes) {
    if (!check(remote.remote)) return drav_base::Err(std::string("remote key is not UTF-8"));
    out += "[[remotes]]\nremote = ";
    put_string(out, remote.remote);
    out += "\n";
    // Has to follow directly after `remote`, while the current table is still the `[[remotes]]`
    // element. It keeps an entry without tokens readable, as the parser requires the field.
    if (remote.token.empty()) out += "token = []\n";
    for (const IdentityToken& token : remote.token) {
      if (!check(token.user_id) || !check(token.token) ||
          (token.refresh_token && !check(*token.refresh_token)))
        return drav_base::Err(std::string("identity token is not UTF-8"));
      // `[[remotes.token]]` attaches to the latest `[[remotes]]` element, so an entry's tokens
      // must be written before the next entry starts.
      out += "\n[[remotes.token]]\nuser_id = ";
      put_string(out, token.user_id);
      out += "\ntoken = ";
      put_string(out, token.token);
      out += "\nacceptable_root_domains = [";
      for (std::size_t i = 0; i < token.acceptable_root_domains.size(); ++i) {
        if (!check(token.acceptable_root_domains[i])) return drav_base::Err(std::string("root domain is not UTF-8"));
        if (i) out += ", ";
        put_string(out, token.acceptable_root_domains[i]);
      }
      out += "]\n";
      if (token.refresh_token) {
        out += "refresh_token = ";
        put_string(out, *token.refresh_token);
        out += "\n";
      }
    }
    out += "\n";
  }
  return out;
}

// Keys that are not looked up here are ignored and do not reach the TokenMap, so they vanish from
// the file when the map is next written.
drav_base::Result<TokenMap, std::string> parse_token_map(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return drav_base::Err(std::string(e.description()));
  }
  const toml::node* remotes_node = doc.get("remotes");
  if (!remotes_node) return drav_base::Err(std::string("missing field `remotes`"));
  const toml::array* remotes = remotes_node->as_array();
  if (!remotes) return drav_base::Err(std::string("invalid type for `remotes`"));
  TokenMap map;
  for (const toml::node& remote_node : *remotes) {
    const toml::table* remote = table_of(&remote_node);
    if (!remote) return drav_base::Err(std::string("invalid type for an element of `remotes`"));
    RemoteIdentity entry;
    auto key = string_at(*remote, "remote", "remotes");
    if (!key) return drav_base::Err(std::move(key).error());
    entry.remote = std::move(key).value();
    const toml::node* tokens_node = remote->get("token");
    if (!tokens_node) return drav_base::Err(std::string("missing field `token` in remotes"));
    const toml::array* tokens = tokens_node->as_array();
    if (!tokens) return drav_base::Err(std::string("invalid type for `token` in remotes"));
    for (const toml::node& token_node : *tokens) {
      const toml::table* token = table_of(&token_node);
      if (!token) return drav_base::Err(std::string("invalid type for an element of `token`"));
      IdentityToken identity;
      auto user = string_at(*token, "user_id", "token");
      if (!user) return drav_base::Err(std::move(user).error());
      identity.user_id = std::move(user).value();
      auto sealed = string_at(*token, "token", "token");
      if (!sealed) return drav_base::Err(std::move(sealed).error());
      identity.token = std::move(sealed).value();
      // Optional: without the field the list stays empty, which the lookup in token_store.cpp
      // takes as a limit to the key's own host. A field of the wrong type is still an error.
      if (const toml::node* domains_node = token->get("acceptable_root_domains")) {
        const toml::array* domains = domains_node->as_array();
        if (!domains) return drav_base::Err(std::string("invalid type for `acceptable_root_domains`"));
        for (const toml::node& d : *domains) {
          const auto* s = d.as_string();
          if (!s) return drav_base::Err(std::string("invalid type for an element of `acceptable_root_domains`"));
          identity.acceptable_root_domains.push_back(s->get());
        }
      }
      // Tests for presence first, because string_at would report an absent refresh token as an
      // error.
      if (token->get("refresh_token")) {
        auto refresh = string_at(*token, "refresh_token", "token");
        if (!refresh) return drav_base::Err(std::move(refresh).error());
        identity.refresh_token = std::move(refresh).value();
      }
      entry.token.push_back(std::move(identity));
    }
    map.remotes.push_back(std::move(entry));
  }
  return map;
}

std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// Expects `auth_url` without trailing slashes. For the auth URL `ab`, the keys `ab` and
// `ab/zorq-1` match, while `ab/team` and `abcd` do not.
bool is_entry_for_auth_url(std::string_view key, std::string_view auth_url) {
  if (key == auth_url) return true;
  // The length test comes first: it guarantees that the index `auth_url.size()` exists and that at
  // least one character follows the slash, so `ab/` does not match `ab`.
  if (key.size() <= auth_url.size() + 1 || key.substr(0, auth_url.size()) != auth_url || key[auth_url.size()] != '/')
    return false;
  std::string_view resource = key.substr(auth_url.size() + 1);
  return is_hex_resource(resource) || resource.starts_with("zorq-");
}

// Returns the base and the resource, or the whole key and an empty string when no resource is
// recognised. The base keeps the key's own spelling, not the parser's normalised one.
std::pair<std::string, std::string> split_remote_resource(std::string_view key) {
  std::pair<std::string, std::string> whole{std::string(key), std::string()};
  auto url = util::Url::parse(key);
  if (!url) return whole;
  const std::string& path = url.value().path();
  std::string resource;
  const std::size_t last = path.rfind('/');
  // The hexadecimal form is tried first and looks at the last segment alone. The other form may
  // span segments: the path `/x/zorq-a/b` gives `zorq-a/b`.
  if (last != std::string::npos && is_hex_resource(std::string_view(path).substr(last + 1))) {
    resource = path.substr(last + 1);
  } else if (const std::size_t zorq = path.rfind("/zorq-"); zorq != std::string::npos) {
    resource = path.substr(zorq + 1);
  } else {
    return whole;
  }
  // The base is counted back from the end of the input; that holds only when "/" and the
  // resource end the input as written.
  const std::string suffix = "/" + resource;
  // A query or fragment after the path, or trailing blanks the parser dropped, makes this fail,
  // and the key stays whole.
  if (!url.value().path_ends_text() || !key.ends_with(suffix)) return whole;
  return {std::string(key.substr(0, key.size() - suffix.size())), std::move(resource)};
}

}  // namespace drav_credential::token_store
