// SPDX-License-Identifier: MIT
#include "service_fixture.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

namespace vorntest {

// Gives each test a service manager of its own, points the library at that manager's bus, and
// offers helpers to start units and await their states. It also runs a body under a seccomp filter
// that kills it when it tries to start a process. The network namespace is made once for the
// program; the manager and the bus address are made anew for each test.
void ServiceTest::SetUpTestSuite() { ASSERT_TRUE(UsePrivateNetwork()) << "cannot make a network namespace"; }

void ServiceTest::SetUp() {
    LibraryTest::SetUp();
    if (!HaveSystemd() || !HaveSshd()) GTEST_SKIP() << "systemd, dbus-user-session or openssh-server missing";
    manager_ = std::make_unique<ServiceManager>();
    bus_ = std::make_unique<SystemBusAddress>(manager_->BusAddress());
    // The manager's own start ended jobs and may have logged; tests begin with both records empty.
    manager_->TakeJobEnds();
    TakeLogLines();
}

void ServiceTest::TearDown() {
    // The environment variable is put back before the bus it names goes away. Both pointers are
    // null after a skipped SetUp, which reset accepts.
    bus_.reset();
    manager_.reset();
}

void ServiceTest::StartDirectly(const std::string& unit, bool enable) {
    if (enable) manager_->Enable(unit);
    ASSERT_EQ(manager_->RunJob("StartUnit", unit), "done");
    ASSERT_EQ(State(unit), "active");
    // Drops this start's job end, so that a test sees just the jobs that follow.
    manager_->TakeJobEnds();
}

void ServiceTest::AwaitState(const std::string& unit, const std::string& state) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (State(unit) != state && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(State(unit), state) << unit;
}

namespace {

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "name this machine's audit architecture"
#endif

bool ForbidStartingProcesses() {
    const long forbidden[] = {
        SYS_execve, SYS_execveat, SYS_clone, SYS_clone3,
#ifdef SYS_fork
        SYS_fork,
#endif
#ifdef SYS_vfork
        SYS_vfork,
#endif
    };
    // Call numbers differ between architectures, so the architecture is checked first: a match
    // jumps over the kill, anything else dies.
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (const long call : forbidden) {
        // A match falls through to the kill, any other number skips it. Six forbidden calls give 4
        // + 12 + 1 = 17 instructions.
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog filter {static_cast<unsigned short>(program.size()), program.data()};
    // Without no_new_privs the kernel refuses a filter from an unprivileged process.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

}  // namespace

int RunWithoutStartingProcesses(int (*body)()) {
    const pid_t child = fork();
    if (child == 0) {
        // 100 lies outside the body's 0 to 99, so a missing filter is not mistaken for a result. A
        // forbidden call ends in SIGSYS, 128 + 31 = 159.
        if (!ForbidStartingProcesses()) _exit(100);
        // _exit: nothing at exit (a leak check's helper thread included) may start anything.
        _exit(body());
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

}  // namespace vorntest
