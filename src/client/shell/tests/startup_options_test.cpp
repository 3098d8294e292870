/*
 * Gives read_startup argument lists and a made-up environment, then checks the Startup it returns:
 * pending link, config values, server URL, title, notes and errors. The environment fixes the
 * hosted service, the UUID, the last target and the package lookup, so results can be compared
 * with exact text. Two table-driven tests cover choices and error messages, and smaller ones cover
 * starting values and incomplete links. The last test calls the real new_uuid_text instead of the
 * fixed one.
 */
#include <gtest/gtest.h>

#include "nalvo/client/startup_options.h"

namespace nalvo::client {
namespace {

const PlayerTarget kLast{"https://last.example", "last-project", "Scenes/Last.usda", "review", "127.0.0.1:50051"};

// Without a last target, load_last_target keeps whatever StartupEnvironment gives it by default.
// The fixed UUID lets a test expect the whole client id.
StartupEnvironment environment(bool with_last_target) {
  StartupEnvironment e;
  e.hosted_server_url = "https://hosted.example";
  e.hosted_address = "grpcs://rt.hosted.example:443";
  e.new_uuid = [] { return std::string("0f0e0d0c-0b0a-4908-8706-050403020100"); };
  if (with_last_target) e.load_last_target = [] { return std::optional<PlayerTarget>(kLast); };
  // Works on text alone, so no package has to exist on disk.
  e.resolve_project_scene = [](const std::string& path) { return path + "/Scenes/Main.usda"; };
  return e;
}

TEST(Startup, OptionsLinksAndTheTargetTheyChoose) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    // What start-up settles on.
    std::string pending_project;  // "" when no pending link
    // "main" also stands for a link that names no workspace; the check below maps empty to it.
    std::string pending_workspace;
    std::string scene;             // config.scene afterwards
    std::string project_id;        // config.project_id afterwards
    std::string server_url;        // current_server_url
    std::string title;
  };
  const std::vector<Case> cases = {
      {"nothing given: the last target", {}, "last-project", "review", "", "", "https://last.example", "Vesk Player"},
      {"a bare scene: no link, no last target", {"--scene", "Scenes/A.usda"}, "", "", "Scenes/A.usda", "",
       "https://hosted.example", "Vesk Player"},
      {"a package resolves to its main scene", {"--project", "/p/Demo.nalvoproject"}, "", "",
       "/p/Demo.nalvoproject/Scenes/Main.usda", "", "https://hosted.example", "Vesk Player"},
      {"a project id with a workspace", {"--project-id", "p1", "--ws", "feature"}, "p1", "feature", "", "",
       "https://hosted.example", "Vesk Player"},
      {"the server URL goes with a project id",
       {"--project-server-url", "http://127.0.0.1:8080", "--project-id", "p1"}, "p1", "main", "", "",
       "http://127.0.0.1:8080", "Vesk Player"},
      {"two links: the later one", {"vesk://127.0.0.1:50051?p=first", "vesk://127.0.0.1:50051?p=second"}, "second",
       "main", "", "", "https://hosted.example", "Vesk Player"},
      {"a link beats --project-id, which is cleared", {"--project-id", "p1", "vesk://127.0.0.1:50051?p=linked"},
       "linked", "main", "", "", "https://hosted.example", "Vesk Player"},
      {"local mode anywhere", {"--scene", "S.usda", "--local-mode"}, "", "", "S.usda", "", "https://hosted.example",
       "Vesk Player (Local)"},
      {"a word that is neither option nor link is ignored", {"project"}, "last-project", "review", "", "",
       "https://last.example", "Vesk Player"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Startup s = read_startup(c.arguments, environment(true));
    EXPECT_TRUE(s.errors.empty());
    // ASSERT, because the link is dereferenced next. A mismatch ends the whole test, so later rows
    // do not run.
    ASSERT_EQ(s.pending_deep_link.has_value(), !c.pending_project.empty());
    if (s.pending_deep_link) {
      EXPECT_EQ(s.pending_deep_link->project_id, c.pending_project);
      EXPECT_EQ(s.pending_deep_link->workspace.empty() ? "main" : s.pending_deep_link->workspace, c.pending_workspace);
    }
    EXPECT_EQ(s.config.scene, c.scene);
    // Empty in all rows: a chosen project travels in the pending link, not in the config.
    EXPECT_EQ(s.config.project_id, c.project_id);
    EXPECT_EQ(s.current_server_url, c.server_url);
    EXPECT_EQ(s.title, c.title);
  }
}

TEST(Startup, StartingValues) {
  Startup s = read_startup({}, environment(false));
  EXPECT_FALSE(s.pending_deep_link);
  EXPECT_EQ(s.config.client_id, "linux-player-0f0e0d0c-0b0a-4908-8706-050403020100");
  EXPECT_EQ(s.config.address, "grpcs://rt.hosted.example:443");
  EXPECT_EQ(s.config.workspace, "main");
  EXPECT_EQ(s.config.scene, "");
  EXPECT_EQ(s.title, "Vesk Player");

  s = read_startup({"--client-id", "kiosk-7", "--address", "127.0.0.1:50051"}, environment(false));
  EXPECT_EQ(s.config.client_id, "kiosk-7") << "exactly the value, no UUID";
  EXPECT_EQ(s.config.address, "127.0.0.1:50051");

  // The target built from --project-id carries every option that shapes it.
  s = read_startup({"--project-id", "p1", "--scene", "Scenes/B.usda", "--address", "127.0.0.1:6000"},
                   environment(true));
  ASSERT_TRUE(s.pending_deep_link);
  EXPECT_EQ(s.pending_deep_link->scene, "Scenes/B.usda");
  EXPECT_EQ(s.pending_deep_link->address, "127.0.0.1:6000");
  EXPECT_EQ(s.pending_deep_link->port, 6000);
  // The last target is available here too, yet its server must not leak into a target built from
  // --project-id.
  EXPECT_EQ(s.pending_deep_link->server_url, "https://hosted.example");
  EXPECT_TRUE(s.current_project_id.empty()) << "only the last target sets the current project";
}

// The link has an address but no project, so nothing becomes pending and one note quotes it.
TEST(Startup, LinkThatNamesNoDestinationIsAnOrdinaryArgument) {
  const Startup s = read_startup({"vesk://127.0.0.1:50051"}, environment(false));
  EXPECT_FALSE(s.pending_deep_link);
  ASSERT_EQ(s.notes.size(), 1u);
  EXPECT_NE(s.notes[0].find("vesk://127.0.0.1:50051"), std::string::npos);
}

TEST(Startup, InvalidValuesAreReportedWithTheirMessages) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--address", "127.0.0.1:99999"}, "--address needs HOST:PORT (or a URL of the service), not \"127.0.0.1:99999\""},
      {{"--address", "host:port"}, "--address needs HOST:PORT (or a URL of the service), not \"host:port\""},
      {{"--address", "grpc://"}, "--address needs HOST:PORT (or a URL of the service), not \"grpc://\""},
      {{"--project-server-url", "ftp://files.example"},
       "--project-server-url needs an http or https URL, not \"ftp://files.example\""},
      {{"--project-server-url", "vesk.app"}, "--project-server-url needs an http or https URL, not \"vesk.app\""},
      {{"--workspace", ""}, "--workspace needs a value that is not empty"},
      {{"--scene"}, "--scene needs a value"},
      {{"--address", "127.0.0.1:1", "--project-id"}, "--project-id needs a value"},
      {{"--frame", "3"}, "unknown option \"--frame\""},
      {{"-x"}, "unknown option \"-x\""},
      {{"--project-id", ""}, "--project-id needs a value that is not empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Startup s = read_startup(c.arguments, environment(false));
    ASSERT_EQ(s.errors.size(), 1u);
    EXPECT_EQ(s.errors[0], c.message);
  }
  // A bare host passes without a port, and an IPv6 host stands in brackets before its port.
  for (const char* good : {"127.0.0.1:50051", "grpcs://rt.vesk.app:443", "localhost", "[::1]:50051"}) {
    EXPECT_TRUE(read_startup({"--address", good}, environment(false)).errors.empty()) << good;
  }
}

TEST(Startup, UuidsAreVersionFourAndFresh) {
  const std::string a = new_uuid_text(), b = new_uuid_text();
  EXPECT_NE(a, b);
  // 32 hex digits and 4 hyphens. The size is asserted before indexing. Index 14 (8+1+4+1) starts
  // the third group with the version, and index 19 starts the fourth with the variant, whose top
  // bits 10 leave 8, 9, a or b.
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
}

}  // namespace
}  // namespace nalvo::client
