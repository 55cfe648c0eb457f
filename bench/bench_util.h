// Side-by-side measurement: candidates timed in turn within each round, so that whatever else
// the machine does falls on all of them alike, and ratios taken round by round.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vornbench {

struct Candidate {
    std::string name;
    std::function<void()> run;      // one call
    int calls;                      // calls a round times together
    std::function<void()> prepare;  // when set: run, untimed, before every timed call
};

// Seconds per call of each candidate, one value a round: result[candidate][round].
std::vector<std::vector<double>> RunRounds(const std::vector<Candidate>& candidates, int rounds);

enum class Goal { AtMost, AtLeast };
struct Target {
    Goal goal;
    double ratio;
};

// Prints "title: subject median, reference median, ratio median (IQR), target, met/not met" for
// the ratio subject/reference (or reference/subject for "times faster" targets, when
// invert is set). Returns whether the target was met.
bool Report(const std::string& title, const std::vector<Candidate>& candidates,
            const std::vector<std::vector<double>>& seconds, size_t subject, size_t reference, Target target,
            bool invert = false);

// The peak resident memory, in KiB, that one call of fn adds in a forked child, after one
// call beforehand has loaded its code (the heap it freed is handed back first; the stack it
// touched stays resident and so is not counted).
long PeakMemoryAddedKiB(const std::function<void()>& fn);
void ReportMemory(const std::string& title, long kib, long limitKiB);

// Runs argv (a program of the machine), its output thrown away, and waits for it.
void RunQuietly(const std::vector<std::string>& argv);

}  // namespace vornbench
