// Content inference: conflict markers in texts and files (line ends, UTF-16 with and without a
// byte-order mark, lines that are not UTF-8) and diffability of samples (cut characters,
// recognised binary kinds, the text kinds that stay diffable).
#include <gtest/gtest.h>

#include <fstream>

#include "drav_base/runtime/runtime.h"
#include "drav_revision/infer/infer.h"
#include "drav_test/temp_dir.h"

namespace {

namespace infer = drav_revision::infer;
namespace rt = drav_base::runtime;

std::span<const std::uint8_t> bytes(std::string_view s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

TEST(Infer, MarkerLines) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"<<<<<<<", false},           {"<<<<<<< mine", true},   {"||||||| base", true},
        {">>>>>>> theirs", true},     {"======= x", false},     {"=======", false},
        {" <<<<<<< indented", false}, {"<<<<<<<x label", false}, {"<<<<<<< ", true},
    };
    for (const auto& [line, marker] : cases) EXPECT_EQ(infer::infer_is_conflicted_by_line(line), marker) << line;
}

TEST(Infer, MarkersInTexts) {
    EXPECT_TRUE(infer::infer_is_conflicted_by_str("first\r\n>>>>>>> theirs\r\n"));
    EXPECT_TRUE(infer::infer_is_conflicted_by_str("a\n<<<<<<< mine"));  // last line without line end
    EXPECT_FALSE(infer::infer_is_conflicted_by_str("a\n=======\nb\n"));
    EXPECT_FALSE(infer::infer_is_conflicted_by_str(""));
}

bool conflicted_file(const std::filesystem::path& path) {
    auto result = rt::block_on(infer::infer_is_conflicted_by_path(path));
    EXPECT_TRUE(result) << path;
    return result && result.value();
}

TEST(Infer, MarkersInFiles) {
    const drav_test::TempDir dir("drav-infer");
    auto write = [&](const std::string& name, const std::string& content) {
        std::ofstream(dir.path() / name, std::ios::binary) << content;
        return dir.path() / name;
    };
    auto utf16 = [](std::string_view ascii, bool mark) {
        std::string out = mark ? std::string("\xff\xfe", 2) : std::string();
        for (char c : ascii) {
            out.push_back(c);
            out.push_back('\0');
        }
        return out;
    };
    EXPECT_TRUE(conflicted_file(write("crlf.txt", "line\r\n<<<<<<< HEAD\r\nx\r\n")));
    EXPECT_FALSE(conflicted_file(write("clean.txt", "a\nb\n")));
    EXPECT_FALSE(conflicted_file(write("empty.txt", "")));
    EXPECT_FALSE(conflicted_file(dir.path() / "missing.txt"));
    EXPECT_TRUE(conflicted_file(write("utf16.txt", utf16("x\n>>>>>>> theirs\n", true))));
    EXPECT_FALSE(conflicted_file(write("utf16-nomark.txt", utf16("x\n>>>>>>> theirs\n", false))));
    // A first line that is not UTF-8 does not hide the marker after it.
    EXPECT_TRUE(conflicted_file(write("latin1.txt", "caf\xe9\n<<<<<<< mine\n")));
    // A marker far beyond the first buffer.
    EXPECT_TRUE(conflicted_file(write("long.txt", std::string(20000, 'a') + "\n||||||| base\n")));
}

TEST(Infer, Diffability) {
    const std::string four = "\xf0\x9f\x98\x80";  // one four-byte character
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", false},
        {"plain text\n", true},
        {"text " + four.substr(0, 1), true},  // one byte of the last character
        {"text " + four.substr(0, 2), true},
        {"text " + four.substr(0, 3), false},  // dropping two bytes cannot repair it
        {"bad \xff in the middle, fine end", false},
        {"\x89PNG\r\n\x1a\nrest", false},
        {"GIF89a valid utf8 after", false},
        {"<?xml version=\"1.0\"?><a/>", true},
        {"<!DOCTYPE html><html></html>", true},
        {"#!/bin/sh\necho hi\n", true},
        {"BMW notes: plain text", true},
    };
    for (const auto& [sample, diffable] : cases) {
        EXPECT_EQ(infer::infer_is_diffable_by_slice(bytes(sample)), diffable) << sample;
    }
}

TEST(Infer, DiffabilityOfFilesReadsAtMostTheLimit) {
    const drav_test::TempDir dir("drav-infer");
    std::ofstream(dir.path() / "big.txt", std::ios::binary) << std::string(10000, 'a') << "\xff\xff\xff";
    auto head = rt::block_on(infer::infer_into_buffer(dir.path() / "big.txt", 4096));
    ASSERT_TRUE(head);
    EXPECT_EQ(head.value().size(), 4096u);
    // The invalid tail lies beyond the sample.
    EXPECT_TRUE(rt::block_on(infer::infer_is_diffable_by_path(dir.path() / "big.txt")));
    EXPECT_FALSE(rt::block_on(infer::infer_is_diffable_by_path(dir.path() / "missing")));
    std::ofstream(dir.path() / "empty", std::ios::binary);
    EXPECT_FALSE(rt::block_on(infer::infer_is_diffable_by_path(dir.path() / "empty")));
}

}  // namespace
