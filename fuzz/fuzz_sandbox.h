/* SPDX-License-Identifier: MIT */
// What the fuzzers share: a mount namespace of their own in which the library's fixed paths
// are files the fuzzer writes, and the seeds too large to keep in the repository.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vornfuzz {

// Every fuzzer's LLVMFuzzerInitialize (defined with these) enters the sandbox below.

// Moves the process into a private mount namespace where "/run" is an empty tmpfs, "/etc" and
// "/usr" are overlays whose writes stay in memory, and "/etc/ssh" and "/usr/vorn/etc" are
// tmpfs folders of their own. Needs root; exits the process when it cannot.
void EnterFuzzSandbox();

// Replaces the file at path with exactly these bytes; exits the process when it cannot.
void WriteFixedFile(const char* path, const uint8_t* data, size_t size);
void WriteFixedFile(const char* path, const std::string& content);
void RemoveFixedFile(const char* path);

// Reports a finding and aborts, which libFuzzer and the replay both take for a crash.
[[noreturn]] void Finding(const char* what);

// The seeds of this fuzzer that are made at run time rather than stored: lines of 1 MiB.
std::vector<std::string> LargeSeeds();

// Whether this fuzzer reads or writes the library's fixed paths, which exist for it only in the
// sandbox. One that touches no file (the tokeniser's) replays without root, in a package build.
extern const bool kTouchesFixedPaths;

inline constexpr size_t kMiB = 1024 * 1024;

}  // namespace vornfuzz
