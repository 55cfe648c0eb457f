// SPDX-License-Identifier: MIT
#include "bench_util.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace vornbench {
namespace {

// Sorts its own copy, so the caller's values stay in round order, and interpolates between the two
// nearest ranks. For {1, 2, 4, 8} and q = 0.25 the position is 0.75, which gives 1 + (2 - 1) *
// 0.75 = 1.75. q must lie in 0..1.
double Quantile(std::vector<double> values, double q) {
    // Without this, size() - 1 below would wrap around for an empty vector.
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const double position = q * static_cast<double>(values.size() - 1);
    const auto below = static_cast<size_t>(position);
    // At q = 1, or with a single value, below is already the last index; the clamp keeps above
    // inside the vector.
    const size_t above = std::min(below + 1, values.size() - 1);
    return values[below] + (values[above] - values[below]) * (position - static_cast<double>(below));
}

// The unit follows the size: 0.0025 s gives "2.500 ms", 0.00025 s gives "250.0 us".
std::string Duration(double seconds) {
    char text[32];
    if (seconds >= 1e-3) {
        std::snprintf(text, sizeof text, "%.3f ms", seconds * 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.1f us", seconds * 1e6);
    }
    return text;
}

// Reads a "VmXXX:" field of /proc/self/status without allocating: the probe must not add to
// what it measures.
long StatusKiB(const char* field) {
    char text[4096];
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    // One byte is kept back for the terminator that strstr needs. Only this one read is searched,
    // so a field beyond it counts as not found.
    const ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0) return -1;
    text[length] = '\0';
    const char* found = std::strstr(text, field);
    // field must include the colon: strtol then skips the blanks after it and stops at the unit.
    return found != nullptr ? std::strtol(found + std::strlen(field), nullptr, 10) : -1;
}

bool ResetPeak() {
    const int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool reset = write(fd, "5", 1) == 1;  // the peak becomes the current resident size
    close(fd);
    return reset;
}

std::string& Filter() {
    static std::string filter;
    return filter;
}

// Holds finished text, so that the line printed at once and the summary show the same figures. A
// memory probe puts its figure in subjectTime and leaves the reference and ratio columns empty.
struct Row {
    std::string title, subject, subjectTime, reference, referenceTime, ratio, target, verdict;
};
std::vector<Row>& Rows() {
    static std::vector<Row> rows;
    return rows;
}
std::vector<std::string>& Notes() {
    static std::vector<std::string> notes;
    return notes;
}
// Starts true and is only ever and-ed with new results in Keep: one miss stays for the whole run,
// and a run without rows counts as met.
bool& AllMet() {
    static bool met = true;
    return met;
}

std::string Figure(double value) {
    char text[32];
    std::snprintf(text, sizeof text, value >= 10 ? "%.1f" : "%.3f", value);
    return text;
}

void Keep(Row row, bool met) {
    std::printf("%-46s %-26s %11s | %-26s %11s | %s | %s: %s\n", row.title.c_str(), row.subject.c_str(),
                row.subjectTime.c_str(), row.reference.c_str(), row.referenceTime.c_str(), row.ratio.c_str(),
                row.target.c_str(), row.verdict.c_str());
    // Shows the line while later measurements still run, also when stdout is a fully buffered file
    // or pipe.
    std::fflush(stdout);
    AllMet() = AllMet() && met;
    // Moved last, since the printing above still reads the row's strings.
    Rows().push_back(std::move(row));
}

}  // namespace

void SetFilter(const std::string& text) { Filter() = text; }

bool Selected(const std::string& name) {
    if (Filter().empty()) return true;
    for (size_t begin = 0;;) {
        const size_t end = Filter().find('|', begin);
        // For the last part end is npos; the count is then far too large and substr cuts it at the
        // end of the text.
        const std::string alternative = Filter().substr(begin, end - begin);
        // An empty part, as in "a||b", is skipped, because find would match it in every name.
        if (!alternative.empty() && name.find(alternative) != std::string::npos) return true;
        if (end == std::string::npos) return false;
        begin = end + 1;
    }
}

double Median(const std::vector<double>& values) { return Quantile(values, 0.5); }

// Results are stored by the candidate's place in candidates, whatever the shuffled order, so the
// same round index in two selected candidates' vectors belongs to the same round. Report relies on
// this to pair them.
std::vector<std::vector<double>> RunRounds(const std::vector<Candidate>& candidates, int rounds) {
    std::vector<std::vector<double>> seconds(candidates.size());
    for (const Candidate& c : candidates) {  // warm caches and code
        if (!Selected(c.name)) continue;
        if (c.before) c.before();
        if (c.prepare) c.prepare();
        c.run();
    }
    // A new order every round, the same in every run: no candidate always follows the same
    // other one, so that what one leaves behind (dirty pages, a busy disk, cold caches) falls on
    // all of them alike. Turning one fixed order would not do: each would keep its predecessor.
    std::mt19937 random(20240611);
    std::vector<size_t> order(candidates.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    for (int round = 0; round < rounds; ++round) {
        std::shuffle(order.begin(), order.end(), random);
        for (const size_t i : order) {
            const Candidate& c = candidates[i];
            // Tested after the shuffle, so a filter does not change the relative order of the
            // candidates that remain.
            if (!Selected(c.name)) continue;
            if (c.before) c.before();
            std::chrono::duration<double> took {0};
            // Without prepare, one span covers all calls, which spreads the cost of reading the
            // clock over them. With prepare, start is set anew after each one and the spans are
            // summed, which keeps prepare out of the time.
            auto start = std::chrono::steady_clock::now();
            for (int call = 0; call < c.calls; ++call) {
                if (c.prepare) {
                    c.prepare();
                    start = std::chrono::steady_clock::now();
                }
                c.run();
                if (c.prepare) took += std::chrono::steady_clock::now() - start;
            }
            if (!c.prepare) took = std::chrono::steady_clock::now() - start;
            // calls must be at least 1, as it is the divisor here.
            seconds[i].push_back(took.count() / c.calls);
        }
    }
    return seconds;
}

// The verdict rests on the median of the ratios, not on the two times, which are only shown. The
// two can differ: subject {1, 4, 3} against reference {2, 2, 3} gives ratios 0.5, 2, 1 with median
// 1, while the medians 3 and 2 would give 1.5.
bool ReportRatios(const std::string& title, const std::string& subject, double subjectSeconds,
                  const std::string& reference, double referenceSeconds, const std::vector<double>& ratios,
                  const std::string& what, Target target) {
    if (ratios.empty()) return true;  // left out by the filter
    const double median = Quantile(ratios, 0.5);
    const bool met =
        target.goal == Goal::None || (target.goal == Goal::AtMost ? median <= target.ratio : median >= target.ratio);
    char ratio[96], goal[48];
    std::snprintf(ratio, sizeof ratio, "%s %s (IQR %s-%s)", what.c_str(), Figure(median).c_str(),
                  Figure(Quantile(ratios, 0.25)).c_str(), Figure(Quantile(ratios, 0.75)).c_str());
    if (target.goal == Goal::None) {
        std::snprintf(goal, sizeof goal, "no target");
    } else {
        std::snprintf(goal, sizeof goal, "target %s %s",
                      target.goal == Goal::AtMost ? "<=" : ">=", Figure(target.ratio).c_str());
    }
    Keep({title, subject, Duration(subjectSeconds), reference, Duration(referenceSeconds), ratio, goal,
          target.goal == Goal::None ? "-"
          : met                     ? "met"
                                    : "NOT MET"},
         met);
    return met;
}

bool Report(const std::string& title, const std::vector<Candidate>& candidates,
            const std::vector<std::vector<double>>& seconds, size_t subject, size_t reference, Target target,
            bool invert) {
    std::vector<double> ratios;
    // A candidate the filter left out has no rounds, so ratios stays empty and ReportRatios prints
    // and keeps nothing.
    for (size_t round = 0; round < std::min(seconds[subject].size(), seconds[reference].size()); ++round) {
        const double a = seconds[subject][round], b = seconds[reference][round];
        // With a = 2 ms and b = 6 ms the ratio is 0.333, or 3.000 as a speed-up.
        ratios.push_back(invert ? b / a : a / b);
    }
    return ReportRatios(title, candidates[subject].name, Quantile(seconds[subject], 0.5), candidates[reference].name,
                        Quantile(seconds[reference], 0.5), ratios, invert ? "speed-up" : "ratio", target);
}

long PeakMemoryAddedKiB(const std::function<void()>& fn) {
    int result[2];
    if (pipe(result) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        // The kernel's peak misses memory handed back before it looks (a large block freed
        // goes back with munmap, the heap's top with sbrk): here the heap keeps every page it
        // touched, so that what the call used at its peak is still resident when it returns.
        mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
        mallopt(M_TRIM_THRESHOLD, INT_MAX);
        fn();
        long added = -1;
        // Code stays loaded; heap the call freed goes back, so that the next call's own heap
        // use shows.
        malloc_trim(0);
        StatusKiB("VmRSS:");  // the probe's own code and stack are resident before the baseline
        const bool reset = ResetPeak();
        const long before = StatusKiB("VmRSS:");
        fn();
        // The larger of the two also covers one field that could not be read (-1). With 5000 KiB
        // before, a peak of 5600 and 5400 now, the call added 600.
        const long peak = std::max(StatusKiB("VmHWM:"), StatusKiB("VmRSS:"));
        // Without the reset the peak could stem from the first call, so the result stays -1.
        if (reset && before >= 0 && peak >= 0) added = peak - before;
        // _exit skips the exit handlers and stdio buffers inherited from the parent.
        _exit(write(result[1], &added, sizeof added) == sizeof added ? 0 : 1);
    }
    // The parent's copy of the write end must go first: otherwise the read would wait forever if
    // the child died without writing.
    close(result[1]);
    long added = -1;
    if (read(result[0], &added, sizeof added) != sizeof added) added = -1;
    close(result[0]);
    waitpid(child, nullptr, 0);
    return added;
}

long ProbeMemory(const std::string& title, long limitKiB, const std::function<void()>& fn) {
    if (!Selected(title)) return -1;
    const long kib = PeakMemoryAddedKiB(fn);
    // A failed measurement counts as not met. The limit itself is excluded: exactly limitKiB
    // misses the target, unlike the inclusive bounds in ReportRatios.
    const bool met = kib >= 0 && (limitKiB <= 0 || kib < limitKiB);
    char added[32], goal[48];
    std::snprintf(added, sizeof added, "%ld KiB", kib);
    if (limitKiB > 0) {
        std::snprintf(goal, sizeof goal, "target < %ld KiB", limitKiB);
    } else {
        std::snprintf(goal, sizeof goal, "no target");
    }
    Keep({title, "peak memory added", added, "", "", "", goal, limitKiB > 0 ? (met ? "met" : "NOT MET") : "-"}, met);
    return kib;
}

void Note(const std::string& text) {
    std::printf("  note: %s\n", text.c_str());
    std::fflush(stdout);
    Notes().push_back(text);
}

bool PrintSummary() {
    std::printf("\n| Measure | Library | | Other | | Ratio (IQR) | Target | |\n|---|---|---|---|---|---|---|---|\n");
    for (const Row& row : Rows()) {
        std::printf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", row.title.c_str(), row.subject.c_str(),
                    row.subjectTime.c_str(), row.reference.c_str(), row.referenceTime.c_str(), row.ratio.c_str(),
                    row.target.c_str(), row.verdict.c_str());
    }
    // The line break before each note leaves a blank line after the table, which ends it in
    // Markdown.
    for (const std::string& note : Notes()) std::printf("\n- %s", note.c_str());
    std::printf("\n\n%s\n", AllMet() ? "every target met" : "some targets NOT MET");
    std::fflush(stdout);
    return AllMet();
}

// argv must not be empty, since its first element names the program, looked up through PATH. The
// pointer array is built before the fork and points into argv's strings, which outlive the call.
int RunQuietly(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // Close-on-exec drops this descriptor in the new program; the copies dup2 makes do not
        // inherit the flag and stay open.
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execvp(args[0], args.data());
        // Reached only when execvp fails. The child must end here, or it would carry on as a
        // second copy of the benchmark; the caller gets 127.
        _exit(127);
    }
    int status = 0;
    // A signal handled by this process can interrupt the wait, which is then simply repeated.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace vornbench
