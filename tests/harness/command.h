/* SPDX-License-Identifier: MIT */
// Running a program of the machine (sshd, ssh-keygen, systemctl, ...) from a test, with a deadline.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vorntest {

struct CommandResult {
    int status = -1;  // exit status; 128 + signal when a signal ended it; -1 when it did not start
    bool timedOut = false;
    std::string output;  // standard output, and standard error unless kept apart
    std::string errors;  // standard error, when kept apart
};

enum class ErrorStream { WithOutput, Apart };

// Runs argv[0] (searched in PATH) with argv, feeding input on standard input. A program that
// outlives timeout is killed with signal 9 and reported as timed out.
CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& input = "",
                         std::chrono::milliseconds timeout = std::chrono::seconds(30),
                         ErrorStream errorStream = ErrorStream::WithOutput);

}  // namespace vorntest
