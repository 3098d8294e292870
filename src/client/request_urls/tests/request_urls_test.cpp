/*
 * Checks the request URL functions from the simplest up: base URLs, resolved paths, the origin
 * test and last the scope items, which rest on all of these. Expected URLs are written out in
 * full, so the order and escaping of added items are fixed as well.
 */
#include "nalvo/client/request_urls.h"

#include <gtest/gtest.h>

namespace nalvo {
namespace {

TEST(RequestUrls, BaseUrlsOfServiceAddresses) {
  // The scheme picks http or https and is then dropped, a path is cut off, and a port is kept. A
  // bare scheme leaves no host and so no base URL.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"grpcs://svc.example:443", "https://svc.example:443"}, {"https://svc.example/x", "https://svc.example"},
      {"grpc://127.0.0.1:50051", "http://127.0.0.1:50051"},   {"svc.example", "http://svc.example"},
      {"grpcs://", ""},
  };
  for (const auto& [address, base] : cases) EXPECT_EQ(vesk_http_base_url(address), base) << address;
  EXPECT_EQ(vesk_absolute_request_url("grpcs://h:443", "/api/projects"), "https://h:443/api/projects");
  // Without a host the path comes back alone; it is not turned into an empty result.
  EXPECT_EQ(vesk_absolute_request_url("", "/api/projects"), "/api/projects");
  // A relative path and a foreign scheme are both refused with an empty result.
  EXPECT_EQ(vesk_absolute_request_url("h", "api/projects"), "");
  EXPECT_EQ(vesk_absolute_request_url("h", "ftp://h/x"), "");
}

TEST(RequestUrls, SameOriginIgnoresCaseButNotHostOrScheme) {
  EXPECT_TRUE(vesk_request_url_is_same_origin("grpcs://svc.example:443", "/api/projects"));
  EXPECT_TRUE(vesk_request_url_is_same_origin("grpcs://svc.example:443", "https://SVC.EXAMPLE:443/api/x"));
  EXPECT_FALSE(vesk_request_url_is_same_origin("grpcs://svc.example:443", "https://cdn.example/api/x"));
  // Host and port agree here; the scheme alone makes it another origin.
  EXPECT_FALSE(vesk_request_url_is_same_origin("grpcs://svc.example:443", "http://svc.example:443/api/x"));
  // A path is no match for an address without a host, even though neither has an origin to differ
  // in.
  EXPECT_FALSE(vesk_request_url_is_same_origin("grpcs://", "/api/x"));
}

TEST(RequestUrls, ScopeIsAddedOnlyToOwnApiUrls) {
  const VeskRequestScope scope{"proj 1", "Scenes/Main.usda", "main~b", "client-7"};
  const std::string address = "grpcs://svc.example";
  // projectId and ws suppress p and w but not the other items. After "/api/x?" no "&" is added,
  // and "#top" stays at the end. /apix/y shows that the prefix test includes the slash after
  // "api".
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/api/asset-representations?assetId=5",
       "https://svc.example/api/asset-representations?assetId=5&p=proj%201&s=Scenes%2FMain.usda&w=main~b&clientId=client-7"},
      {"/api/x?projectId=9&ws=dev", "https://svc.example/api/x?projectId=9&ws=dev&s=Scenes%2FMain.usda&clientId=client-7"},
      {"/api/x?", "https://svc.example/api/x?p=proj%201&s=Scenes%2FMain.usda&w=main~b&clientId=client-7"},
      {"/api/x#top", "https://svc.example/api/x?p=proj%201&s=Scenes%2FMain.usda&w=main~b&clientId=client-7#top"},
      {"/apix/y", "https://svc.example/apix/y"},
      {"/content/sha256/ab", "https://svc.example/content/sha256/ab"},
      {"https://other.example/api/x", "https://other.example/api/x"},
      {"relative", ""},
  };
  for (const auto& [path, url] : cases) EXPECT_EQ(vesk_scoped_api_url(address, path, scope), url) << path;
  // Empty scope values are skipped, so the client id becomes the first item and takes the question
  // mark.
  EXPECT_EQ(vesk_scoped_api_url(address, "/api/x", VeskRequestScope{"", "", "", "c"}), "https://svc.example/api/x?clientId=c");
}

}  // namespace
}  // namespace nalvo
