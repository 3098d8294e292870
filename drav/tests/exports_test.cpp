#include "drav.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

namespace {

std::string run(const std::string &command) {
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  if (!pipe) return out;
  std::array<char, 4096> buffer{};
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) out.append(buffer.data(), n);
  return out;
}

TEST(Exports, OnlyDravSymbolsAreExported) {
  const std::string out = run(std::string("nm -D --defined-only ") + DRAV_LIBRARY_PATH);
  ASSERT_FALSE(out.empty());
  size_t start = 0;
  int exported = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    const size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    const std::string symbol = line.substr(space + 1);
    EXPECT_EQ(symbol.rfind("drav_", 0), 0u) << "unexpected export: " << symbol;
    ++exported;
  }
  EXPECT_GT(exported, 0);
}

TEST(Exports, VersionIsStableText) {
  const char *first = drav_version();
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, "0.8.3+201");
  EXPECT_EQ(first, drav_version());
}

}  // namespace
