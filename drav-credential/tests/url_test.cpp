/*
 * Checks URL parsing by table: each text is parsed, its parts are read back through the accessors,
 * and the serialized form is compared with the expected one. Texts that must be refused are
 * matched by the start of their error message. A further test covers IP hosts and the lookup of a
 * domain straight from a text. The cases share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "drav_credential/util/url.h"

namespace {

using drav_credential::util::Url;

// Empty hosts, ports and queries are where positions taken from the parser's own ranges went
// wrong (a "file:///" URL read memory outside its text), so the table leans on them.
TEST(Url, PartsAndSerialization) {
  // The port is empty both when it is absent and when only its colon is there. path_ends_text is
  // false as soon as a ? or # follows the path, even with nothing after it.
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    std::optional<std::uint16_t> port;
    const char* path;
    bool path_ends_text;
    const char* serialized;
  };
  const Case cases[] = {
      {"file:///tmp/repo", "file", "", std::nullopt, "/tmp/repo", true, "file:///tmp/repo"},
      {"file:///", "file", "", std::nullopt, "/", true, "file:///"},
      {"file://", "file", "", std::nullopt, "", true, "file://"},
      {"http://h:8080/a/b?x=1#f", "http", "h", 8080, "/a/b", false, "http://h:8080/a/b?x=1#f"},
      {"http://h/?", "http", "h", std::nullopt, "/", false, "http://h/?"},
      {"http://h#", "http", "h", std::nullopt, "", false, "http://h#"},
      {"http://h:/p", "http", "h", std::nullopt, "/p", true, "http://h/p"},
      {"HTTPS://Example.COM", "https", "Example.COM", std::nullopt, "", true, "https://Example.COM"},
      {"drav://[::1]:9000/x", "drav", "[::1]", 9000, "/x", true, "drav://[::1]:9000/x"},
      {"http://user:pw@h/p", "http", "h", std::nullopt, "/p", true, "http://user:pw@h/p"},
      {"mailto:a@b", "mailto", "", std::nullopt, "a@b", true, "mailto:a@b"},
      {" \thttp://h/a\tb\r\n", "http", "h", std::nullopt, "/ab", true, "http://h/ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = Url::parse(c.text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    const Url& url = parsed.value();
    EXPECT_EQ(url.scheme(), c.scheme);
    EXPECT_EQ(url.host(), c.host);
    EXPECT_EQ(url.port(), c.port);
    EXPECT_EQ(url.path(), c.path);
    EXPECT_EQ(url.path_ends_text(), c.path_ends_text);
    EXPECT_EQ(url.as_str(), c.serialized);
  }
}

TEST(Url, IpHostsAndDomains) {
  auto v6 = Url::parse("drav://[::1]:9000/x").value();
  EXPECT_TRUE(v6.host_is_ip());
  EXPECT_EQ(v6.host_unbracketed(), "::1");
  EXPECT_TRUE(Url::parse("http://10.0.0.1/").value().host_is_ip());
  EXPECT_EQ(drav_credential::util::get_domain_or_empty("https://auth.example.com/login"), "auth.example.com");
  // Only a named host is returned alone. An IP address or an empty host gives back the whole text,
  // and a text that does not parse gives an empty string.
  EXPECT_EQ(drav_credential::util::get_domain_or_empty("http://10.0.0.1/x"), "http://10.0.0.1/x");
  EXPECT_EQ(drav_credential::util::get_domain_or_empty("file:///tmp/x"), "file:///tmp/x");
  EXPECT_EQ(drav_credential::util::get_domain_or_empty("not a url"), "");
}

TEST(Url, Refusals) {
  struct Case {
    const char* text;
    const char* message_start;
  };
  // Ports end at 65535, and the message repeats the digits in full. The last text opens a bracket
  // that is not closed.
  const Case cases[] = {
      {"", "relative URL without a base"},
      {"host/path", "relative URL without a base"},
      {"http://h:99999/", "port out of range: 99999"},
      {"http://h:1234567/", "port out of range: 1234567"},
      {"http://[::1/", "invalid URL syntax at position"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = Url::parse(c.text);
    ASSERT_FALSE(parsed) << parsed.value().as_str();
    // Searching backwards from position 0 can only match at the start, so this tests a prefix and
    // leaves the rest, such as the position number, open.
    EXPECT_EQ(parsed.error().message().rfind(c.message_start, 0), 0u) << parsed.error().message();
  }
}

}  // namespace
