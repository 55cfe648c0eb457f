// A walk through the library in a private sandbox: two clients register, their users' sessions
// start, the port changes, and only the "shell" client's sessions end with it.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "demo_settings.h"
#include "demo_service.h"
#include "fake_sshd.h"
#include "log_capture.h"
#include "sandbox.h"
#include "vornssh.h"

namespace {

using vorntest::FakeSshd;

struct Session {
    const char* client;
    std::unique_ptr<FakeSshd> process;
    std::string title;
};

void Show(const char* title, const std::string& path) {
    std::printf("  %s (%s):\n", title, path.c_str());
    const std::string content = vorntest::ReadFile(path);
    std::printf("%s", content.empty() ? "    (missing or empty)\n" : "");
    size_t start = 0;
    while (start < content.size()) {
        const size_t end = content.find('\n', start);
        std::printf("    %s\n", content.substr(start, end - start).c_str());
        start = end == std::string::npos ? content.size() : end + 1;
    }
}

void ShowSessions(std::vector<Session>& sessions) {
    usleep(100 * 1000);  // a signalled process takes a moment to end
    for (Session& s : sessions) {
        const bool running = s.process->Running();
        std::printf("    %-7s %-30s %s\n", s.client, s.title.c_str(),
                    running ? "running" : vorntest::FateName(s.process->Finish()));
    }
}

void ShowLog() {
    for (const vorntest::LogLine& line : vorntest::TakeLogLines()) {
        std::printf("  log <%d> %s\n", line.level, line.text.c_str());
    }
}

bool Check(const char* call, int result, int expected) {
    std::printf("%s = %d\n", call, result);
    if (result == expected) return true;
    std::printf("  expected %d\n", expected);
    return false;
}

}  // namespace

int main() {
    if (!vorntest::EnterSandbox()) return 1;
    std::printf("In a private sandbox: /etc, /usr and /run are the sandbox's own.\n\n");

    bool ok = Check("VORNServiceSSHRegister(\"shell\", \"alice\")", VORNServiceSSHRegister("shell", "alice"), 0);
    ok &= Check("VORNServiceSSHRegister(\"sftpd\", \"bob\")", VORNServiceSSHRegister("sftpd", "bob"), 0);
    ok &= Check("VORNServiceSSHRegister(\"rsync\", \"x\\\"\\nshell=\\\"bob\")",
                VORNServiceSSHRegister("rsync", "x\"\nshell=\"bob"), -1);
    Show("reference file", "/usr/vorn/etc/sshd.reference");
    ShowLog();

    std::vector<Session> sessions;
    for (const auto& [client, title] : {std::pair{"-", "sshd: /usr/sbin/sshd -D [listener]"},
                                        std::pair{"shell", "sshd: alice [priv]"},
                                        std::pair{"shell", "sshd-session: alice@pts/0"},
                                        std::pair{"sftpd", "sshd: bob@notty"}}) {
        sessions.push_back({client, std::make_unique<FakeSshd>(title), title});
    }
    std::printf("\nDaemon processes started:\n");
    ShowSessions(sessions);

    int port = 0;
    ok &= Check("\nVORNServiceSSHPortGet(&port)", VORNServiceSSHPortGet(&port), 0);
    std::printf("  port = %d\n", port);
    ok &= Check("VORNServiceSSHPortSet(2222)", VORNServiceSSHPortSet(2222), 0);
    Show("system settings", "/etc/vorninfo.conf");
    std::printf("  after the port change:\n");
    ShowSessions(sessions);

    ok &= Check("\nVORNServiceSSHKillByKey(\"sftpd\")", VORNServiceSSHKillByKey("sftpd"), 0);
    ShowSessions(sessions);

    ok &= Check("\nVORNServiceSSHUnRegister(\"shell\")", VORNServiceSSHUnRegister("shell"), 0);
    ok &= Check("VORNServiceSSHIsRegister(\"shell\")", VORNServiceSSHIsRegister("shell"), 0);
    ok &= Check("VORNServiceSSHIsRegister(\"sftpd\")", VORNServiceSSHIsRegister("sftpd"), 1);
    Show("reference file", "/usr/vorn/etc/sshd.reference");
    ShowLog();

    ok &= DemoSettings();

    for (Session& s : sessions) s.process->Finish();
    ok &= DemonstrateDaemonControl();
    std::printf("\n%s\n", ok ? "Demonstration complete." : "Demonstration FAILED.");
    return ok ? 0 : 1;
}
