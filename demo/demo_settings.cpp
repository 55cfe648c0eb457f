// The daemon's settings: read, changed, checked by OpenSSH itself, and a forged record refused.
#include "demo_settings.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "log_capture.h"
#include "openssh.h"
#include "sandbox.h"
#include "vorncore.h"
#include "vornssh.h"

namespace {

constexpr char kSshdConfig[] = "/etc/ssh/sshd_config";
// Compared as text with the reread record at the end of DemoSettings, so the library has to give
// back the same names in the same order.
constexpr char kNewCiphers[] = "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com";
constexpr char kNewMacs[] = "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com";

const char* OrNotSet(const char* value) { return value[0] != '\0' ? value : "(not set)"; }

void ShowRecord(const SSH_CONF& conf) {
    std::printf("  port          = %d\n", conf.port);
    std::printf("  ciphers       = %s\n", OrNotSet(conf.ciphers));
    std::printf("  kexAlgorithms = %s\n", OrNotSet(conf.kexAlgorithms));
    std::printf("  macs          = %s\n", OrNotSet(conf.macs));
}

// Prints up to the given number of lines. For "a\nb" it prints "a", moves start to 2, finds no
// further newline, prints "b" and sets start to the size, 3. In that last round end - start is
// huge, and substr cuts it to what is left.
void ShowTop(const std::string& content, int lines) {
    std::printf("  top of %s:\n", kSshdConfig);
    size_t start = 0;
    for (int i = 0; i < lines && start < content.size(); ++i) {
        const size_t end = content.find('\n', start);
        std::printf("    %s\n", content.substr(start, end - start).c_str());
        start = end == std::string::npos ? content.size() : end + 1;
    }
    // Text is left over only when the line limit ended the loop, so the dots mean that the file
    // goes on.
    if (start < content.size()) std::printf("    ...\n");
}

// The library call has already run as an argument when this starts, so the log lines taken here
// include those it wrote.
bool Expect(const char* call, int result, int expected) {
    std::printf("%s = %d%s\n", call, result, result == expected ? "" : "   (UNEXPECTED)");
    for (const vorntest::LogLine& line : vorntest::TakeLogLines()) {
        std::printf("  log <%d> %s\n", line.level, line.text.c_str());
    }
    return result == expected;
}

bool DaemonAccepts() {
    if (!vorntest::HaveSshd()) {
        std::printf("  sshd -t: OpenSSH's daemon is not installed (scripts/setup.sh installs it)\n");
        return false;
    }
    const vorntest::CommandResult check = vorntest::SshdCheck(kSshdConfig);
    std::printf("  sshd -t -f %s: %s\n", kSshdConfig, check.status == 0 ? "accepted" : "REFUSED");
    if (check.status != 0) std::printf("%s", check.output.c_str());
    return check.status == 0;
}

}  // namespace

bool DemoSettings() {
    std::printf("\nDaemon settings, in the sandbox's copy of %s (the machine's stock file):\n", kSshdConfig);
    if (!vorntest::PathExists(kSshdConfig)) {
        std::printf("  there is none on this machine (scripts/setup.sh installs openssh-server)\n");
        return false;
    }
    SSH_CONF conf{};
    bool ok = Expect("VORNServiceSSHConfGet(&conf)", VORNServiceSSHConfGet(&conf), 0);
    ShowRecord(conf);

    // Only these two lists change; the port and kexAlgorithms keep what the first read put there,
    // so the library gets a whole record back.
    std::snprintf(conf.ciphers, sizeof conf.ciphers, "%s", kNewCiphers);
    std::snprintf(conf.macs, sizeof conf.macs, "%s", kNewMacs);
    ok &= Expect("\nVORNServiceSSHConfSet(&conf) with new ciphers and MACs", VORNServiceSSHConfSet(&conf), 0);
    // Kept as the reference for the forged record further down, which must leave the file exactly
    // like this.
    const std::string rewritten = vorntest::ReadFile(kSshdConfig);
    ShowTop(rewritten, 5);
    ok &= DaemonAccepts();
    // A second, zeroed record: the lists checked at the end cannot be left over from conf.
    SSH_CONF reread{};
    ok &= Expect("VORNServiceSSHConfGet(&conf)", VORNServiceSSHConfGet(&reread), 0);
    ShowRecord(reread);

    // A copy of the accepted record with one field changed, so a refusal can only come from the
    // ciphers. Written out as it is, the newline would end the cipher line and make
    // PermitRootLogin a directive of its own.
    SSH_CONF forged = conf;
    std::snprintf(forged.ciphers, sizeof forged.ciphers, "%s", "aes128-ctr\nPermitRootLogin yes");
    ok &= Expect("\nVORNServiceSSHConfSet(&forged) with ciphers \"aes128-ctr\\nPermitRootLogin yes\"",
                 VORNServiceSSHConfSet(&forged), -1);
    std::printf("  error 0x%04X (%s:%d)\n", VLIBCErrGet(), VLIBCErrorGetFile(), VLIBCErrorGetLine());
    const bool unchanged = vorntest::ReadFile(kSshdConfig) == rewritten;
    std::printf("  %s %s\n", kSshdConfig, unchanged ? "unchanged" : "CHANGED");
    return ok && unchanged && std::strcmp(reread.ciphers, kNewCiphers) == 0 && std::strcmp(reread.macs, kNewMacs) == 0;
}
