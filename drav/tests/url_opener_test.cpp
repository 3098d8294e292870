// Which sign-in pages chosen by a server the library hands to the desktop's URL opener.
#include <gtest/gtest.h>

#include "auth/url_opener.h"
#include "drav_base/runtime/runtime.h"

namespace {

TEST(UrlOpener, OnlyHttpsOrHttpToThisMachineIsOpened) {
  struct Case {
    const char* url;
    bool opened;
  } cases[] = {
      {"https://auth.example.com/login?session=1", true},
      {"http://127.0.0.1:8080/login", true},
      {"http://localhost/login", true},
      {"http://[::1]:9000/x", true},
      {"http://auth.example.com/login", false},
      {"http://127.example.com/login", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://auth.example.com/", false},
      {"-e https://auth.example.com/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(drav::auth::check_openable_url(c.url)), c.opened) << c.url;
}

TEST(UrlOpener, ARefusedUrlStartsNothing) {
  // The refusal comes before any program is started, and names the URL.
  auto opened = drav_base::runtime::block_on(drav::auth::open_url("http://example.com/"));
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("http://example.com/"), std::string::npos) << opened.error();
}

}  // namespace
