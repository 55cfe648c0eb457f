/* SPDX-License-Identifier: MIT */
// Telling everyone on the machine about a try: a line on every logged-in terminal when it begins
// and when it is put back, and a notice that every interactive login shows while it waits (the
// package's /etc/profile.d snippet prints it).
#pragma once

#include <string>

namespace vornsshctl {

// Readable by everyone, unlike the try's own folder: the logins of every user show it.
inline constexpr char kNoticePath[] = "/run/vornsshctl.notice";

// Replaces the notice with text (one line), or removes it.
void ShowNotice(const std::string& text);
void RemoveNotice();

// Writes one line to the terminal of every login the system's login records (utmp) name, as wall
// does: never waiting for a terminal whose output is stopped.
void TellEveryTerminal(const std::string& line);

}  // namespace vornsshctl
