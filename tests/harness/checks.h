/* SPDX-License-Identifier: MIT */
// Small helpers of the tests' checks: a file's status, where a link leads, a text's parts.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace vorntest {

// The status of the file at path (a link followed); a failure to read it fails the test.
inline struct stat StatOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info;
}

// Where the link at path leads, or "<not a link>".
inline std::string LinkText(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path text = std::filesystem::read_symlink(path, ec);
    return ec ? "<not a link>" : text.string();
}

// The parts of text between separators (a line each for '\n'), empty ones among them; text that
// ends with a separator has no empty part after it.
inline std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return parts;
}

}  // namespace vorntest
