/*
 * Checks the parsing of app and web links into a connection target, the builders that write such
 * links, and the content paths and URL escaping beside them. A refused link gives an empty
 * optional, so the tests assert a value before reading fields. Bad input is treated in two ways: a
 * missing destination or an impossible port refuses the whole link, while an unreadable tick just
 * leaves that field unset. Builder output is compared as text or fed back through the parser.
 */
#include "nalvo/client/deep_links.h"

#include <gtest/gtest.h>

namespace nalvo::client {
namespace {

constexpr const char* kDefault = "https://vesk.app";

TEST(DeepLinks, RefusedLinks) {
  const char* refused[] = {
      "",
      "ab",
      "vesk:project/x",                     // no "://"
      "ftp://vesk.app/p/prj",               // scheme outside the table
      "://project/x",                       // empty scheme
      "javascript://alert(1)",
      "file:///etc/passwd",
      "vesk://connect",                     // reserved route without destination
      "vesk://auth-callback?token=abc",     // the sign-in callback names no destination
      "vesk://open?w=feature",              // a workspace alone is no destination
      "vesk://project/?server=https://x.test&clientid=c",
      "https://vesk.app/",                  // a web link without a project path
      "https://vesk.app/x/prj_1",
      "vesk://?camera=top",
  };
  for (const char* link : refused) EXPECT_FALSE(parse_deep_link(link, kDefault).has_value()) << link;
}

TEST(DeepLinks, WorkedExamples) {
  auto t = parse_deep_link("vesk://project/Demo%20Game?scene=Scenes/Main.usda&w=feature", kDefault);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->project_name, "Demo Game");
  EXPECT_EQ(t->scene, "Scenes/Main.usda");
  EXPECT_EQ(t->workspace, "feature");
  EXPECT_EQ(t->server_url, kDefault);

  // The object route gives the path its leading slash back, so object/World/Crate selects
  // /World/Crate.
  t = parse_deep_link("vesk://object/World/Crate?projectid=prj_0001&tick=42&pause=yes", kDefault);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->selection_paths, std::vector<std::string>{"/World/Crate"});
  EXPECT_EQ(t->project_id, "prj_0001");
  EXPECT_EQ(t->tick, 42u);
  EXPECT_TRUE(t->pause_on_open);

  // A web link carries project and capsule as path segments, and its origin becomes the server. No
  // workspace is named, so it falls to main.
  t = parse_deep_link("https://vesk.app/p/prj_0001/state/cap_7?tick=9", kDefault);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->server_url, "https://vesk.app");
  EXPECT_EQ(t->project_id, "prj_0001");
  EXPECT_EQ(t->capsule_id, "cap_7");
  EXPECT_EQ(t->tick, 9u);
  EXPECT_EQ(t->workspace, "main");

  EXPECT_EQ(runtime_deep_link("rt-9", 120, true), "vesk://runtime/rt-9?tick=120&pause=1");
  // With no tick the item is left out, and pause takes the question mark in its place.
  EXPECT_EQ(runtime_deep_link("rt 9", std::nullopt, true), "vesk://runtime/rt%209?pause=1");
}

// Links that name hosts and addresses are parsed as written; whether a token may go there is
// decided where the token is attached.
TEST(DeepLinks, AddressesHostsAndPorts) {
  struct Case {
    const char* link;
    const char* address;
    const char* host;
    int port;
  };
  // A host item outranks an address item and empties it: address=a:1 with host=h and port=7 gives
  // h and 7. An unreadable port item leaves the address's own port 1 standing, and port=0 beside a
  // host falls back to 50051. A web link's own host and port fill neither address nor host here,
  // so the port stays 0.
  const Case cases[] = {
      {"vesk://127.0.0.1:50051?p=demo", "127.0.0.1:50051", "127.0.0.1", 50051},
      {"vesk://Rt.Example.Test:9?p=demo", "Rt.Example.Test:9", "Rt.Example.Test", 9},
      {"vesk://project/x?address=grpcs://rt.test", "grpcs://rt.test", "rt.test", 443},
      {"vesk://project/x?address=a:1&host=h&port=7", "", "h", 7},
      {"vesk://project/x?host=h", "", "h", 50051},
      {"vesk://project/x?host=h&port=0", "", "h", 50051},
      {"vesk://project/x?address=a:1&port=bad", "a:1", "a", 1},
      {"https://rt.test:9000/p/prj", "", "", 0},
  };
  for (const Case& c : cases) {
    auto t = parse_deep_link(c.link, kDefault);
    ASSERT_TRUE(t) << c.link;
    EXPECT_EQ(t->address, c.address) << c.link;
    EXPECT_EQ(t->host, c.host) << c.link;
    EXPECT_EQ(t->port, c.port) << c.link;
  }
}

// A link that names a port no service can listen on is no link: refused at once, rather than
// connected to and retried.
TEST(DeepLinks, LinksNamingImpossiblePortsAreRefused) {
  // The range is checked in each place these links name a port: the authority, the address, the
  // port item and the web item. Zero in the authority is refused as well. 99999999999 does not fit
  // in 32 bits and must be refused, not wrapped. set_target_address differs: it falls back to a
  // default for such ports.
  for (const char* link : {
           "vesk://127.0.0.1:70000?s=Scenes/Main.usda",
           "vesk://127.0.0.1:65536?p=demo",
           "vesk://127.0.0.1:0?p=demo",
           "vesk://127.0.0.1:99999999999?s=a.usda",
           "vesk://[::1]:70000?s=a.usda",
           "vesk://rt.test:port?s=a.usda",
           "vesk://project/x?address=grpc://rt.test:70000",
           "vesk://project/x?host=h&port=70000",
           "vesk://project/x?web=65536&p=demo",
           "https://rt.test/p/prj?address=rt.test:123456",
       }) {
    EXPECT_FALSE(parse_deep_link(link, kDefault)) << link;
  }
  // The highest port is one.
  const auto edge = parse_deep_link("vesk://127.0.0.1:65535?s=a.usda", kDefault);
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->port, 65535);
}

TEST(DeepLinks, QueryRules) {
  // Scheme, route, keys and the word TRUE match without regard to case. P and ProjectId fill the
  // same field, and the empty P settles it, so prj is not taken. A negative tick is ignored, not
  // refused.
  auto t = parse_deep_link("VESK://PROJECT/Name?P=&ProjectId=prj&TICK=-1&Pause=TRUE&web=8080", kDefault);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->project_id, "") << "the first present key decides, even when empty";
  EXPECT_EQ(t->project_name, "Name");
  EXPECT_FALSE(t->tick.has_value());
  EXPECT_TRUE(t->pause_on_open);
  EXPECT_EQ(t->web_port, 8080);

  // A tick is plain digits within 64 bits. "%201" decodes to a space and a 1, and
  // 18446744073709551616 is one past the largest value; either way the link still parses.
  for (const char* tick : {"+1", "%201", "18446744073709551616", "", "1x"}) {
    auto bad = parse_deep_link(std::string("vesk://project/n?tick=") + tick, kDefault);
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->tick.has_value()) << tick;
  }
  auto max_tick = parse_deep_link("vesk://project/n?t=18446744073709551615&pause=on", kDefault);
  EXPECT_EQ(max_tick->tick, UINT64_MAX);
  // "on" is not a word for true here, unlike "yes" and "TRUE" in the links above.
  EXPECT_FALSE(max_tick->pause_on_open);

  // The object in the path comes first, and the items under o, select, path and object join the
  // same list. The repeated /World/A and /World/B and the empty o are dropped.
  t = parse_deep_link("vesk://object/World/A?o=/World/B&select=/World/A&path=/World/C&object=/World/B&o=", kDefault);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->selection_paths, (std::vector<std::string>{"/World/A", "/World/B", "/World/C"}));

  t = parse_deep_link("vesk://project?s=a/b&x=1", kDefault);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->project_name, "") << "a slash inside the query starts no path";
  EXPECT_EQ(t->scene, "a/b");

  t = parse_deep_link("vesk://project/n#frag?p=prj", kDefault);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->project_id, "") << "a '?' after '#' starts no query";

  // A plus reads as a space in the path as well as in the query. A percent sign without two hex
  // digits after it stays as written.
  t = parse_deep_link("vesk://project/My+Game%2?w=a+b%zz", kDefault);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->project_name, "My Game%2");
  EXPECT_EQ(t->workspace, "a b%zz");
}

TEST(DeepLinks, BuildersRoundTrip) {
  const std::string link = project_deep_link("", "prj 1", "Game.nalvoproject/Scenes/Main.usda", "feature/x");
  EXPECT_EQ(link, "https://vesk.app/p/prj%201?s=Scenes%2FMain.usda&w=feature%2Fx");
  // An absolute scene is not portable and is left out, and so is the workspace main, which the
  // parser assumes anyway.
  EXPECT_EQ(project_deep_link("https://s.test//", "p", "/abs.usda", "main"), "https://s.test/p/p");

  // The slash in cap/1 has to be escaped by the builder, or it would split the path segment and
  // the id would not come back whole.
  const std::string capsule =
      runtime_capsule_deep_link("https://s.test", "prj", "cap/1", 5, "/World/A", "Scenes/S.usda", "ws");
  auto t = parse_deep_link(capsule, kDefault);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->project_id, "prj");
  EXPECT_EQ(t->capsule_id, "cap/1");
  EXPECT_EQ(t->tick, 5u);
  EXPECT_EQ(t->inspect_path, "/World/A");
  EXPECT_EQ(t->scene, "Scenes/S.usda");
  EXPECT_EQ(t->workspace, "ws");
  EXPECT_EQ(t->server_url, "https://s.test");
}

TEST(DeepLinks, ContentPaths) {
  // Hex digits come out in lower case, giving one path for either spelling. The digest must have
  // exactly 64 of them: 63, 65 or a "g" in the last place give no path.
  const std::string digest(64, 'A');
  EXPECT_EQ(runtime_capsule_content_path("sha256:" + digest), "/api/content/sha256/" + std::string(64, 'a'));
  EXPECT_FALSE(runtime_capsule_content_path("sha256:" + std::string(63, 'a')));
  EXPECT_FALSE(runtime_capsule_content_path("sha256:" + std::string(65, 'a')));
  EXPECT_FALSE(runtime_capsule_content_path("sha256:" + std::string(63, 'a') + "g"));
  // This form has three parts, here of 32, 64 and 32 hex digits; a fourth part or a missing one
  // gives no path.
  const std::string a(32, 'B'), b(64, 'c'), c(32, 'd');
  EXPECT_EQ(runtime_capsule_content_path("drav:v1:" + a + ":" + b + ":" + c),
            "/api/content/drav/v1/" + std::string(32, 'b') + "/" + b + "/" + c);
  EXPECT_FALSE(runtime_capsule_content_path("drav:v1:" + a + ":" + b + ":" + c + ":e"));
  EXPECT_FALSE(runtime_capsule_content_path("drav:v1:" + a + ":" + b));
}

TEST(DeepLinks, Encoding) {
  EXPECT_EQ(url_encode("a b/~-._Z9"), "a%20b%2F~-._Z9");
  // Bytes are escaped one at a time, so one two-byte UTF-8 letter becomes two escapes.
  EXPECT_EQ(url_encode("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(url_decode("%41%4a%4A+%"), "AJJ %");
  EXPECT_EQ(url_decode("%4"), "%4");
}

}  // namespace
}  // namespace nalvo::client
