/*
 * Pins down how a connection target is filled from an address, normalised against a default
 * service URL and compared with other targets. The address cases go through set_target_address;
 * the normalisation cases set fields directly and read the returned copy. The last test changes
 * one small target after another, so each expectation turns on the field set just above it and
 * depends on the steps before.
 */
#include "nalvo/client/client_target.h"

#include <gtest/gtest.h>

namespace nalvo::client {
namespace {

struct AddressCase {
  const char* address;
  const char* host;
  int port;
};

TEST(ClientTarget, AddressGivesHostAndPort) {
  const AddressCase cases[] = {
      {"grpcs://rt.example.test", "rt.example.test", 443},
      {"https://rt.example.test/path", "rt.example.test", 443},
      {"http://rt.example.test", "rt.example.test", 80},
      {"grpc://10.0.0.5", "10.0.0.5", 50051},
      {"rt.example.test", "rt.example.test", 50051},
      {"GRPCS://Rt.Example.Test", "Rt.Example.Test", 443},
      {"127.0.0.1:50051", "127.0.0.1", 50051},
      {"host:0", "host", 50051},
      {"host:65536", "host", 50051},
      {"host:12a", "host", 50051},
      {"host:99999999999", "host", 50051},
      {"https://host:8443?x=1", "host", 8443},
      {"host#frag", "host", 50051},
      {"[::1]:7000", "::1", 7000},
      {"[::1]", "::1", 50051},
      {"[::1]:", "::1", 50051},
      {"::1", "::1", 50051},
      {"[::1", "[::1", 50051},
  };
  for (const AddressCase& c : cases) {
    ClientTarget target;
    // Stale values go in first, so a case passes when the call overwrites both host and port, not
    // when it leaves them alone.
    target.host = "previous";
    target.port = 1;
    set_target_address(target, c.address);
    EXPECT_EQ(target.address, c.address);
    EXPECT_EQ(target.host, c.host) << c.address;
    EXPECT_EQ(target.port, c.port) << c.address;
  }
}

TEST(ClientTarget, NormalisationFillsDefaultsAndCleansLists) {
  ClientTarget target;
  target.selection_paths = {"/World/A", "", "/World/B", "/World/A"};
  target.host = "h";
  ClientTarget normal = normalize_target(target, "https://svc.test//");
  EXPECT_EQ(normal.server_url, "https://svc.test");
  EXPECT_EQ(normal.workspace, "main");
  EXPECT_EQ(normal.port, 50051);
  EXPECT_EQ(normal.selection_paths, (std::vector<std::string>{"/World/A", "/World/B"}));

  // A lone slash is kept as the server and still keeps the default out. The address wins over the
  // host "h" set earlier and brings its own port.
  target.server_url = "/";
  target.address = "grpc://other:9000";
  normal = normalize_target(target, "https://svc.test");
  EXPECT_EQ(normal.server_url, "/");
  EXPECT_EQ(normal.host, "other");
  EXPECT_EQ(normal.port, 9000);

  target.scene = "Game.NalvoProject/Scenes/Main.usda";
  EXPECT_EQ(normalize_target(target, "x").scene, target.scene) << "no project id: scene kept";
  // With a project id the scene is cut to its part inside the project folder; the folder suffix
  // matches in any case.
  target.project_id = "prj";
  EXPECT_EQ(normalize_target(target, "x").scene, "Scenes/Main.usda");
  target.scene = "/abs/Main.usda";
  EXPECT_EQ(normalize_target(target, "x").scene, "/abs/Main.usda") << "not portable: kept";
}

TEST(ClientTarget, PortableSceneReference) {
  // The cut falls after the last project folder, so a.nalvoproject/b.nalvoproject/c.usda gives
  // c.usda. Absolute and drive paths without such a folder give an empty result, and so does a
  // whole ".." segment, while "..b" is an ordinary name.
  const std::pair<const char*, const char*> cases[] = {
      {"  ./././Scenes/Main.usda \t", "Scenes/Main.usda"},
      {"Scenes\\Main.usda", "Scenes/Main.usda"},
      {"/home/u/Game.NALVOPROJECT//Scenes/Main.usda", "Scenes/Main.usda"},
      {"a.nalvoproject/b.nalvoproject/c.usda", "c.usda"},
      {"x.nalvoproject/", ""},
      {"/abs/Main.usda", ""},
      {"C:/Main.usda", ""},
      {"..", ""},
      {"../Main.usda", ""},
      {"a/../b", ""},
      {"a/..b", "a/..b"},
      {"   ", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(portable_scene_reference(in), out) << in;
}

TEST(ClientTarget, DestinationAndScopes) {
  ClientTarget only_extras;
  only_extras.workspace = "w";
  only_extras.tick = 3;
  only_extras.camera = "c";
  only_extras.port = 5;
  // Workspace, tick, camera and port merely qualify a destination; a capsule id is one by itself.
  EXPECT_FALSE(target_has_destination(only_extras));
  only_extras.capsule_id = "cap";
  EXPECT_TRUE(target_has_destination(only_extras));

  ClientTarget a;
  a.project_id = "p";
  a.scene = "S.usda";
  ClientTarget b = a;
  b.project_name = "Other name";
  EXPECT_TRUE(same_project_scope(a, b));
  // The active layer separates workspace scopes but not project scopes.
  b.active_layer = "layer";
  EXPECT_TRUE(same_project_scope(a, b));
  EXPECT_FALSE(same_workspace_scope(a, b));
  EXPECT_TRUE(target_has_render_scope(a));

  ClientTarget active = a;
  set_target_address(active, "127.0.0.1:50051");
  EXPECT_TRUE(target_matches_active_scope(a, active)) << "no endpoint named: any matches";
  ClientTarget candidate = a;
  // Naming a host makes the endpoint count: this one matches, and port 50052 then breaks the
  // match.
  candidate.host = "127.0.0.1";
  EXPECT_TRUE(target_matches_active_scope(candidate, active));
  candidate.port = 50052;
  EXPECT_FALSE(target_matches_active_scope(candidate, active));
  candidate = a;
  candidate.address = "127.0.0.1:50051/";
  EXPECT_FALSE(target_matches_active_scope(candidate, active)) << "addresses compare as written";

  ClientTarget named;
  named.project_name = "Demo";
  EXPECT_TRUE(target_matches_service(named, "dEMO", "any"));
  EXPECT_FALSE(target_matches_service(named, "Demo2", "any"));
}

}  // namespace
}  // namespace nalvo::client
