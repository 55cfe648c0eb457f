/* SPDX-License-Identifier: MIT */
// Private namespaces for tests that run the real library with its fixed paths.
#pragma once

#include <string>

namespace vorntest {

// Moves the test program into private mount and PID namespaces and returns there, in a
// process whose "/etc" and "/usr" are overlays of the machine's (writes land in memory),
// whose "/run" is an empty tmpfs, whose "/dev/log" is the harness's own log socket (see
// log_capture.h) and whose "/proc" shows only the sandbox's processes. Needs root. The
// calling process waits for the sandboxed one and exits with its status: call this first
// thing in main, before any thread exists. Returns false (with a message on stderr) when
// the sandbox cannot be made; without root it exits with VORNTEST_SKIP_CODE (one line on
// stderr), which CTest reports as skipped.
bool EnterSandbox();

// Puts the library's files back as a fresh system has them: no "/etc/vorninfo.conf", an
// empty "/usr/vorn/etc/", no "/run/vorn/". Call it in every fixture's SetUp.
void ResetLibraryFiles();

std::string ReadFile(const std::string& path);  // "" when missing
void WriteFile(const std::string& path, const std::string& content, int mode = 0644);
bool PathExists(const std::string& path);

}  // namespace vorntest
