#include "bench_util.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace vornbench {
namespace {

double Quantile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const double position = q * static_cast<double>(values.size() - 1);
    const auto below = static_cast<size_t>(position);
    const size_t above = std::min(below + 1, values.size() - 1);
    return values[below] + (values[above] - values[below]) * (position - static_cast<double>(below));
}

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
    const ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0) return -1;
    text[length] = '\0';
    const char* found = std::strstr(text, field);
    return found != nullptr ? std::strtol(found + std::strlen(field), nullptr, 10) : -1;
}

bool ResetPeak() {
    const int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool reset = write(fd, "5", 1) == 1;  // the peak becomes the current resident size
    close(fd);
    return reset;
}

}  // namespace

std::vector<std::vector<double>> RunRounds(const std::vector<Candidate>& candidates, int rounds) {
    std::vector<std::vector<double>> seconds(candidates.size());
    for (const Candidate& c : candidates) {  // warm caches and code
        if (c.prepare) c.prepare();
        c.run();
    }
    for (int round = 0; round < rounds; ++round) {
        // The order turns every round: no candidate always follows the same other one.
        for (size_t turn = 0; turn < candidates.size(); ++turn) {
            const size_t i = (turn + static_cast<size_t>(round)) % candidates.size();
            const Candidate& c = candidates[i];
            std::chrono::duration<double> took{0};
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
            seconds[i].push_back(took.count() / c.calls);
        }
    }
    return seconds;
}

bool Report(const std::string& title, const std::vector<Candidate>& candidates,
            const std::vector<std::vector<double>>& seconds, size_t subject, size_t reference, Target target,
            bool invert) {
    std::vector<double> ratios;
    for (size_t round = 0; round < seconds[subject].size(); ++round) {
        const double a = seconds[subject][round], b = seconds[reference][round];
        ratios.push_back(invert ? b / a : a / b);
    }
    const double median = Quantile(ratios, 0.5);
    const bool met = target.goal == Goal::AtMost ? median <= target.ratio : median >= target.ratio;
    std::printf("%-44s %-22s %11s | %-22s %11s | %s %6.3f (IQR %.3f-%.3f) target %s %.2f: %s\n", title.c_str(),
                candidates[subject].name.c_str(), Duration(Quantile(seconds[subject], 0.5)).c_str(),
                candidates[reference].name.c_str(), Duration(Quantile(seconds[reference], 0.5)).c_str(),
                invert ? "speed-up" : "ratio", median, Quantile(ratios, 0.25), Quantile(ratios, 0.75),
                target.goal == Goal::AtMost ? "<=" : ">=", target.ratio, met ? "met" : "NOT MET");
    std::fflush(stdout);
    return met;
}

long PeakMemoryAddedKiB(const std::function<void()>& fn) {
    int result[2];
    if (pipe(result) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        fn();
        long added = -1;
        // Code stays loaded; heap the call freed goes back, so that the next call's own heap
        // use shows.
        malloc_trim(0);
        StatusKiB("VmRSS:");  // the probe's own code and stack are resident before the baseline
        const bool reset = ResetPeak();
        const long before = StatusKiB("VmRSS:");
        fn();
        const long peak = StatusKiB("VmHWM:");
        if (reset && before >= 0 && peak >= 0) added = peak - before;
        _exit(write(result[1], &added, sizeof added) == sizeof added ? 0 : 1);
    }
    close(result[1]);
    long added = -1;
    if (read(result[0], &added, sizeof added) != sizeof added) added = -1;
    close(result[0]);
    waitpid(child, nullptr, 0);
    return added;
}

void ReportMemory(const std::string& title, long kib, long limitKiB) {
    std::printf("%-44s peak resident memory added %6ld KiB, target < %ld KiB: %s\n", title.c_str(), kib, limitKiB,
                kib >= 0 && kib < limitKiB ? "met" : "NOT MET");
    std::fflush(stdout);
}

void RunQuietly(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execvp(args[0], args.data());
        _exit(127);
    }
    waitpid(pid, nullptr, 0);
}

}  // namespace vornbench
