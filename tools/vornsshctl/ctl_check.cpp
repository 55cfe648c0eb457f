// SPDX-License-Identifier: MIT
// check: OpenSSH's own verdict on its configuration (`sshd -t`). The library never runs a
// program; the command line may.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "ctl_verbs.h"
#include "vorn/fileio.h"
#include "vorn/unique_fd.h"

namespace vornsshctl {
namespace {

// The daemon's privilege separation folder, which `sshd -t` requires although it judges only
// the configuration. Debian's unit makes it as the daemon starts (RuntimeDirectory=sshd,
// RuntimeDirectoryMode=0755), so a machine whose daemon has not run yet lacks it: made here
// exactly so, root's, 0755 whatever the umask. Anything already there is left as it is (the
// daemon itself judges an unsafe one). Without root it cannot be made; the check then says why.
constexpr char kPrivilegeSeparationFolder[] = "/run/sshd";
// Far beyond what OpenSSH's programs print (sshd -T, a few kilobytes).
constexpr size_t kProgramOutputLimit = 1 << 20;

void MakePrivilegeSeparationFolder() {
    if (mkdir(kPrivilegeSeparationFolder, 0700) != 0) return;
    const vorn::UniqueFd folder(open(kPrivilegeSeparationFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder) {
        if (fchown(folder.get(), 0, 0) != 0 || fchmod(folder.get(), 0755) != 0) {
            // The daemon's check then names the folder.
        }
    }
}

}  // namespace

ProgramRun RunProgram(const char* program, const std::vector<std::string>& arguments) {
    ProgramRun run;
    std::vector<char*> argv = {const_cast<char*>(program)};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return run;
    vorn::UniqueFd readEnd(out[0]), writeEnd(out[1]);
    const pid_t child = fork();
    if (child < 0) return run;
    if (child == 0) {
        const int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (nullFd >= 0) dup2(nullFd, STDIN_FILENO);
        dup2(writeEnd.get(), STDOUT_FILENO);
        dup2(writeEnd.get(), STDERR_FILENO);
        execv(program, argv.data());
        _exit(127);
    }
    writeEnd.reset();
    // A program that prints without end is cut off: its output closed, its run failed.
    const bool read = vorn::ReadAll(readEnd.get(), run.output, 0, kProgramOutputLimit);
    readEnd.reset();
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    run.ran = !(WIFEXITED(status) && WEXITSTATUS(status) == 127);
    run.status = read && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

DaemonCheck RunDaemonCheck(const char* mode, const char* file) {
    DaemonCheck check;
    if (access(kSshdProgram, X_OK) != 0) return check;
    MakePrivilegeSeparationFolder();
    const ProgramRun run = RunProgram(
        kSshdProgram, file != nullptr ? std::vector<std::string> {mode, "-f", file} : std::vector<std::string> {mode});
    check.ran = run.ran;
    check.accepted = run.status == 0;
    check.output = run.output;
    return check;
}

std::string DaemonCheckText(const std::string& output) {
    std::string text;
    for (std::string_view line : TextLines(output)) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        text += Printable(line) + "\n";
    }
    return text;
}

void ShowDaemonWords(const std::string& output) {
    (void)std::fflush(stdout);  // what was said before comes first
    const std::string text = DaemonCheckText(output);
    if (write(STDERR_FILENO, text.data(), text.size()) < 0) {
        // Nowhere left to say it.
    }
}

int RunCheck(const Invocation& invocation) {
    // The daemon reads its host keys before it judges anything: for anyone else it refuses.
    if (geteuid() != 0) return Failure(invocation, "only root can ask the daemon (sshd -t reads the host keys)");
    const DaemonCheck check = RunDaemonCheck();
    if (!check.ran) return Failure(invocation, std::string("OpenSSH's daemon (") + kSshdProgram + ") is not installed");
    // One verdict line; the daemon's own words, on standard error, only when it refuses.
    if (!check.accepted) {
        ShowDaemonWords(check.output);
        return Failure(invocation, "sshd -t refuses /etc/ssh/sshd_config");
    }
    Print("sshd -t: /etc/ssh/sshd_config is valid\n");
    return kExitOk;
}

}  // namespace vornsshctl
