// What a rewrite of the daemon configuration costs, against `sed -i` doing the same edit and
// against the floor: copying the file with the new line on top, flushing it, renaming it over
// the old one and flushing the folder. The flushes must reach a disk to mean anything, so
// "/etc/ssh" is, inside the sandbox, a folder on the disk of "/var/tmp" that this program
// creates and removes. Run: build/bench/vornssh_bench_conf (as root).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "log_capture.h"
#include "sandbox.h"
#include "vorn/unique_fd.h"
#include "vornssh.h"

extern char** environ;

namespace {

constexpr char kSshFolder[] = "/etc/ssh";
constexpr char kSshdConfig[] = "/etc/ssh/sshd_config";
// Two values taken in turn, so that every rewrite changes the file.
constexpr const char* kValues[] = {"aes256-gcm@openssh.com,aes128-ctr", "chacha20-poly1305@openssh.com,aes256-ctr"};

// A configuration of `lines` lines with its "Ciphers" line in the middle.
std::string Configuration(int lines) {
    std::string content;
    for (int i = 0; i < lines; ++i) {
        if (i == lines / 2) {
            content += "Ciphers aes128-ctr\n";
        } else if (i % 4 == 0) {
            content += "# Site rule " + std::to_string(i) + ": keep the environment of the sessions.\n";
        } else {
            content += "AcceptEnv SITE_VARIABLE_" + std::to_string(i) + "\n";
        }
    }
    return content;
}

// A folder on the disk mounted over "/etc/ssh" in the sandbox; unmounted and removed at the end.
class DiskFolder {
public:
    DiskFolder() {
        char name[] = "/var/tmp/vornssh-bench.XXXXXX";
        if (mkdtemp(name) == nullptr) return;
        path_ = name;
        mounted_ = mount(path_.c_str(), kSshFolder, nullptr, MS_BIND, nullptr) == 0;
    }
    DiskFolder(const DiskFolder&) = delete;
    DiskFolder& operator=(const DiskFolder&) = delete;
    ~DiskFolder() {
        if (mounted_) umount2(kSshFolder, MNT_DETACH);
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    bool ok() const { return mounted_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    bool mounted_ = false;
};

void Prepare(benchmark::State& state) {
    vorntest::ResetLibraryFiles();
    vorntest::WriteFile(kSshdConfig, Configuration(static_cast<int>(state.range(0))));
    state.counters["lines"] = static_cast<double>(state.range(0));
}

bool StartsWith(const std::string& content, const char* value) {
    return content.rfind(std::string("Ciphers ") + value + "\n", 0) == 0;
}

void BM_ConfSet(benchmark::State& state) {
    Prepare(state);
    size_t turn = 0;
    for (auto _ : state) {
        SSH_CONF conf{};
        conf.port = 22;
        std::snprintf(conf.ciphers, sizeof conf.ciphers, "%s", kValues[turn++ % 2]);
        if (VORNServiceSSHConfSet(&conf) != 0) state.SkipWithError("VORNServiceSSHConfSet failed");
    }
    if (!StartsWith(vorntest::ReadFile(kSshdConfig), kValues[(turn - 1) % 2])) state.SkipWithError("wrong content");
}
BENCHMARK(BM_ConfSet)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The same edit: the new line on top, the old two-word "Ciphers" lines gone. GNU sed writes a
// temporary file and renames it, but flushes neither the file nor the folder.
void BM_SedInPlace(benchmark::State& state) {
    Prepare(state);
    size_t turn = 0;
    for (auto _ : state) {
        const std::string insert = std::string("1i Ciphers ") + kValues[turn++ % 2];
        const char* argv[] = {"sed", "-i", "-e", insert.c_str(), "-e", "/^[ \t]*Ciphers[ \t]\\+[^ \t]\\+$/d",
                              kSshdConfig, nullptr};
        pid_t pid = 0;
        int status = 0;
        if (posix_spawnp(&pid, "sed", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0 ||
            waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("sed -i failed");
        }
    }
    if (!StartsWith(vorntest::ReadFile(kSshdConfig), kValues[(turn - 1) % 2])) state.SkipWithError("wrong content");
}
BENCHMARK(BM_SedInPlace)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

bool WriteAll(int fd, const std::string& data) {
    for (size_t done = 0; done < data.size();) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The least any safe rewrite does: read the file, write the new line and the old content to a
// new file, flush it, rename it over the old one, flush the folder. After the first round the
// old top line is the previous new line; it is left out, so that the file keeps its size.
bool FloorRewrite(const char* value, bool replaceTopLine) {
    std::string old;
    {
        const vorn::UniqueFd in(open(kSshdConfig, O_RDONLY | O_CLOEXEC));
        if (!in) return false;
        char chunk[65536];
        for (ssize_t n; (n = read(in.get(), chunk, sizeof chunk)) > 0;) old.append(chunk, static_cast<size_t>(n));
    }
    const size_t keep = replaceTopLine ? old.find('\n') + 1 : 0;
    const std::string content = std::string("Ciphers ") + value + "\n" + old.substr(keep);
    const std::string temporary = std::string(kSshdConfig) + ".floor";
    vorn::UniqueFd out(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!out || !WriteAll(out.get(), content) || fsync(out.get()) != 0 || close(out.release()) != 0) return false;
    if (rename(temporary.c_str(), kSshdConfig) != 0) return false;
    const vorn::UniqueFd folder(open(kSshFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder && fsync(folder.get()) == 0;
}

void BM_Floor(benchmark::State& state) {
    Prepare(state);
    size_t turn = 0;
    for (auto _ : state) {
        if (!FloorRewrite(kValues[turn % 2], turn > 0)) state.SkipWithError("rewrite failed");
        ++turn;
    }
    if (!StartsWith(vorntest::ReadFile(kSshdConfig), kValues[(turn - 1) % 2])) state.SkipWithError("wrong content");
}
BENCHMARK(BM_Floor)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The console report, and the ratios between the three at each size from the same run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (!run.error_occurred) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const {
        std::printf("\nRewrite of the \"Ciphers\" line, real time per rewrite (microseconds):\n");
        std::printf("%8s %12s %12s %12s %14s %14s\n", "lines", "library", "sed -i", "floor", "library/sed", "library/floor");
        for (const char* lines : {"100", "10000"}) {
            const double library = Find("BM_ConfSet/", lines), sed = Find("BM_SedInPlace/", lines),
                         floor = Find("BM_Floor/", lines);
            if (library <= 0 || sed <= 0 || floor <= 0) continue;
            std::printf("%8s %12.1f %12.1f %12.1f %14.2f %14.2f\n", lines, library, sed, floor, library / sed,
                        library / floor);
        }
    }

private:
    double Find(const std::string& name, const char* lines) const {
        const auto found = times_.find(name + lines);
        return found == times_.end() ? 0 : found->second;
    }
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    if (!vorntest::EnterSandbox()) return 1;
    const DiskFolder disk;
    if (!disk.ok()) {
        std::fprintf(stderr, "cannot mount a folder under /var/tmp over %s\n", kSshFolder);
        return 1;
    }
    std::printf("%s is %s on the disk, in this sandbox only\n", kSshFolder, disk.path().c_str());
    std::fflush(stdout);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::fflush(stderr);
    reporter.PrintRatios();
    benchmark::Shutdown();
    vorntest::TakeLogLines();
    return 0;
}
