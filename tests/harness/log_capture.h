/* SPDX-License-Identifier: MIT */
// The sandbox's "/dev/log": every line the library sends through syslog(3) lands here.
#pragma once

#include <string>
#include <vector>

namespace vorntest {

struct LogLine {
    int level = -1;    // syslog level: 3 error, 7 debug
    std::string text;  // the message after the program's tag
    std::string unit;  // from the "unit:line " prefix; empty when the text has none
    int line = 0;
    std::string body;  // the text after the "unit:line " prefix
};

// Returns every line received since the last call and forgets them. Lines sent before the
// library call returned are always included; when the socket does not answer within 10 s, a
// line "vorntest: the log socket did not answer in time" (level 0) stands in for the rest.
std::vector<LogLine> TakeLogLines();

// Starts receiving on "/dev/log". EnterSandbox calls it.
bool StartLogCapture();

}  // namespace vorntest
