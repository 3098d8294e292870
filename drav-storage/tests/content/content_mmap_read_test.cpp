// Reading a whole file into memory: read below and at 4 MiB, mapped above, errors of a
// missing file, and a mapped file shortened by someone else while it is being read.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "drav_storage/file/mmap_read.h"
#include "test_support.h"

namespace {

using namespace drav_storage;
using content_test::run;

TEST(OpenMmapRead, ReadsUpToFourMebibytesAndMapsAbove) {
    content_test::TempDir dir;
    struct Row {
        std::size_t size;
        bool mapped;
    };
    for (const Row& row : {Row{0, false}, Row{1, false}, Row{4194304, false}, Row{4194305, true}}) {
        auto content = content_test::random_bytes(row.size, static_cast<std::uint32_t>(row.size) + 1);
        auto path = dir.path() / ("file" + std::to_string(row.size));
        content_test::write_file(path, content);
        auto file = run(open_mmap_read(path));
        ASSERT_TRUE(file) << row.size;
        EXPECT_EQ(file.value().is_mapped(), row.mapped) << row.size;
        EXPECT_EQ(file.value().size(), row.size);
        EXPECT_TRUE(std::equal(content.begin(), content.end(), file.value().span().begin())) << row.size;
        EXPECT_FALSE(file.value().shrunk());
    }
}

TEST(OpenMmapRead, AMissingFileFailsWithNotFound) {
    content_test::TempDir dir;
    auto file = run(open_mmap_read(dir.path() / "absent"));
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), std::errc::no_such_file_or_directory);
}

TEST(OpenMmapRead, AMappedFileShortenedWhileReadReadsZerosAndSaysSo) {
    content_test::TempDir dir;
    auto path = dir.path() / "shrinking";
    const std::size_t size = 8 * 1048576;
    auto content = content_test::random_bytes(size, 3);
    content_test::write_file(path, content);
    auto file = run(open_mmap_read(path));
    ASSERT_TRUE(file);
    ASSERT_TRUE(file.value().is_mapped());

    // Another writer cuts the file to 1 MiB: the pages past the new end have no backing.
    ASSERT_EQ(::truncate(path.c_str(), 1048576), 0);
    std::uint64_t sum_tail = 0;
    auto bytes = file.value().span();
    for (std::size_t i = 2 * 1048576; i < bytes.size(); i += 4096) sum_tail += bytes[i];
    EXPECT_EQ(sum_tail, 0u);
    EXPECT_TRUE(file.value().shrunk());
    // What was still backed reads as before.
    EXPECT_TRUE(std::equal(content.begin(), content.begin() + 1048576, bytes.begin()));
}

}  // namespace
