/* SPDX-License-Identifier: MIT */
// Side-by-side measurement: candidates timed in turn within each round, so that whatever else
// the machine does falls on all of them alike, and ratios taken round by round.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vornbench {

struct Candidate {
    std::string name = {};
    std::function<void()> run = {};      // one call
    int calls = 1;                       // calls a round times together
    std::function<void()> prepare = {};  // when set: run, untimed, before every timed call
    std::function<void()> before = {};   // when set: run, untimed, before the candidate's calls in each round
};

// Only candidates and memory probes whose name holds this text, or one of its '|'-separated
// parts, run (all when empty): a profile of one candidate then holds nothing else.
void SetFilter(const std::string& text);
bool Selected(const std::string& name);

// Seconds per call of each candidate, one value a round: result[candidate][round] (empty for a
// candidate the filter leaves out).
std::vector<std::vector<double>> RunRounds(const std::vector<Candidate>& candidates, int rounds);

enum class Goal { AtMost, AtLeast, None };
struct Target {
    Goal goal;
    double ratio;
};

// Prints "title: subject median | reference median | ratio median (IQR) target met/not met" for
// the ratio subject/reference taken round by round (reference/subject, a speed-up, when invert is
// set), and keeps it for the summary. Returns whether the target was met (true without one).
bool Report(const std::string& title, const std::vector<Candidate>& candidates,
            const std::vector<std::vector<double>>& seconds, size_t subject, size_t reference, Target target,
            bool invert = false);

// The same for ratios the caller computed round by round, under the label `what` ("ratio",
// "speed-up", "per-byte ratio").
bool ReportRatios(const std::string& title, const std::string& subject, double subjectSeconds,
                  const std::string& reference, double referenceSeconds, const std::vector<double>& ratios,
                  const std::string& what, Target target);

double Median(const std::vector<double>& values);

// The peak resident memory, in KiB, that one call of fn adds in a forked child, after one
// call beforehand has loaded its code (the heap it freed is handed back first; the stack it
// touched stays resident and so is not counted). The child's heap hands nothing back during
// the call, so that its peak is still resident at the end.
long PeakMemoryAddedKiB(const std::function<void()>& fn);
// Measures that (when the filter selects title), prints and keeps it; limitKiB <= 0: no target.
// Returns the figure, -1 when it could not be measured or was not selected.
// fn comes last: a lambda there is laid out alike by clang-format 14 and 19.
long ProbeMemory(const std::string& title, long limitKiB, const std::function<void()>& fn);

// A line of its own in the output and the summary: what a figure means, or why one is missing.
void Note(const std::string& text);

// Every figure reported so far as a Markdown table, and whether every target was met.
bool PrintSummary();

// Runs argv (a program of the machine), its output thrown away, and waits for it. Returns its
// exit status (128 + signal; -1 when it could not be run).
int RunQuietly(const std::vector<std::string>& argv);

}  // namespace vornbench
