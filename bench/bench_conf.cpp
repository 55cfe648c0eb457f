// SPDX-License-Identifier: MIT
// What a rewrite of the daemon configuration costs, against `sed -i` doing the same edit and
// against the floor: copying the file with the new line on top, flushing it, renaming it over
// the old one and flushing the folder. The flushes must reach a disk to mean anything, so
// "/etc/ssh" is, inside the sandbox, a folder on the disk of "/var/tmp" that this group
// creates and removes.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bench_sections.h"
#include "bench_util.h"
#include "sandbox.h"
#include "vorn/unique_fd.h"
#include "vorncore.h"
#include "vornssh.h"
#include "vornssh_shared.h"

namespace vornbench {
namespace {

constexpr char kSshFolder[] = "/etc/ssh";
constexpr char kSshdConfig[] = "/etc/ssh/sshd_config";
// Two values taken in turn, so that every rewrite changes the file.
constexpr const char* kValues[] = {"aes256-gcm@openssh.com,aes128-ctr", "chacha20-poly1305@openssh.com,aes256-ctr"};
// The rewrite's own lock, as the library takes it.
using vornssh::kConfLock;
constexpr int kConfUnlock = vornssh::UnlockWord(kConfLock);

// A configuration of `lines` lines: Debian's stock file over and over (comments mostly, as
// real files are), with a "Ciphers" line in the middle.
std::string Configuration(int lines) {
    const std::string stock = vorntest::ReadFile(STOCK_SSHD_CONFIG);
    std::vector<std::string> stockLines;
    for (size_t begin = 0; begin < stock.size();) {
        const size_t end = stock.find('\n', begin);
        stockLines.push_back(stock.substr(begin, end - begin + 1));
        begin = end == std::string::npos ? stock.size() : end + 1;
    }
    std::string content;
    for (int i = 0; i < lines; ++i) {
        content += i == lines / 2 ? "Ciphers aes128-ctr\n" : stockLines[static_cast<size_t>(i) % stockLines.size()];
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

// The least any safe rewrite does: read the file, write the new line and the old content to a
// new file, flush it, rename it over the old one, flush the folder. One read into a buffer kept
// from call to call, one gathered write, nothing copied in between. The old top line, when it
// is an earlier call's new line, is left out, so that the file keeps its size.
bool FloorRewrite(const char* value) {
    static std::vector<char> buffer(64 * 1024);
    size_t length = 0;
    {
        const vorn::UniqueFd in(open(kSshdConfig, O_RDONLY | O_CLOEXEC));
        struct stat info {};
        if (!in || fstat(in.get(), &info) != 0) return false;
        if (buffer.size() <= static_cast<size_t>(info.st_size)) buffer.resize(static_cast<size_t>(info.st_size) + 1);
        for (ssize_t n; (n = read(in.get(), buffer.data() + length, buffer.size() - length)) > 0;) {
            length += static_cast<size_t>(n);
            if (length == buffer.size()) buffer.resize(buffer.size() * 2);
        }
    }
    const std::string_view old(buffer.data(), length);
    const size_t keep = old.starts_with("Ciphers ") ? old.find('\n') + 1 : 0;
    char top[1100];
    const int topLength = std::snprintf(top, sizeof top, "Ciphers %s\n", value);
    iovec parts[] = {{top, static_cast<size_t>(topLength)}, {const_cast<char*>(old.data() + keep), old.size() - keep}};
    const size_t total = parts[0].iov_len + parts[1].iov_len;
    const std::string temporary = std::string(kSshdConfig) + ".floor";
    vorn::UniqueFd out(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!out || writev(out.get(), parts, 2) != static_cast<ssize_t>(total) || fsync(out.get()) != 0 ||
        close(out.release()) != 0) {
        return false;
    }
    if (rename(temporary.c_str(), kSshdConfig) != 0) return false;
    const vorn::UniqueFd folder(open(kSshFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder && fsync(folder.get()) == 0;
}

SSH_CONF CiphersRecord(const char* value) {
    SSH_CONF conf {};
    conf.port = 22;
    std::snprintf(conf.ciphers, sizeof conf.ciphers, "%s", value);
    return conf;
}

// Every candidate leaves the file with one of the values on its top line.
bool TopLineIsANewOne() {
    const std::string content = vorntest::ReadFile(kSshdConfig);
    for (const char* value : kValues) {
        if (content.rfind(std::string("Ciphers ") + value + "\n", 0) == 0) return true;
    }
    return false;
}

void MeasureSize(int lines, int rounds) {
    vorntest::WriteFile(kSshdConfig, Configuration(lines));
    size_t turn = 0;
    const std::vector<Candidate> rewrites = {
        {.name = "ConfSet",
         .run =
             [&turn] {
                 const SSH_CONF conf = CiphersRecord(kValues[++turn % 2]);
                 if (VORNServiceSSHConfSet(&conf) != 0) std::fprintf(stderr, "VORNServiceSSHConfSet failed\n");
             },
         .calls = lines <= 100 ? 5 : 2},
        {.name = "floor",
         .run =
             [&turn] {
                 if (!FloorRewrite(kValues[++turn % 2])) std::fprintf(stderr, "the floor's rewrite failed\n");
             },
         .calls = lines <= 100 ? 5 : 2},
        // The same edit: the new line on top, the old two-word "Ciphers" lines gone. GNU sed
        // writes a temporary file and renames it, but flushes neither the file nor the folder.
        {.name = "sed -i",
         .run =
             [&turn] {
                 const std::string insert = std::string("1i Ciphers ") + kValues[++turn % 2];
                 if (RunQuietly(
                         {"sed", "-i", "-e", insert, "-e", "/^[ \t]*Ciphers[ \t]\\+[^ \t]\\+$/d", kSshdConfig}) != 0) {
                     std::fprintf(stderr, "sed -i failed\n");
                 }
             },
         .calls = lines <= 100 ? 5 : 2},
        // What the rewrite does besides the rewrite itself: the port read and the lock.
        {.name = "port read + lock",
         .run =
             [] {
                 int port = 0;
                 VORNServiceSSHPortGet(&port);
                 VLIBCFileLock(kConfLock, 5);
                 VLIBCFileUnlock(kConfUnlock);
             },
         .calls = 20},
    };
    // The disk's latency drifts: short rounds, many of them, keep the candidates of one round
    // close together in time.
    const auto seconds = RunRounds(rewrites, rounds * 4);
    if (!TopLineIsANewOne()) Note("the configuration's top line is not a new one: a rewrite went wrong");
    const std::string at = ", " + std::to_string(lines) + " lines";
    Report("ConfSet" + at + ", vs floor", rewrites, seconds, 0, 1, {Goal::AtMost, 1.2});
    Report("ConfSet" + at + ", vs sed -i", rewrites, seconds, 0, 2, {Goal::None, 0});
    Report("port read + lock, share of the floor" + at, rewrites, seconds, 3, 1, {Goal::None, 0});
    ProbeMemory("memory: ConfSet" + at, lines >= 10000 ? 2048 : 0, [] {
        static int call = 0;
        const SSH_CONF conf = CiphersRecord(kValues[++call % 2]);
        VORNServiceSSHConfSet(&conf);
    });
    if (lines >= 10000) {
        ProbeMemory("memory: ConfGet" + at, 0, [] {
            SSH_CONF conf {};
            VORNServiceSSHConfGet(&conf);
        });
    }
}

}  // namespace

void MeasureConf(int rounds) {
    vorntest::ResetLibraryFiles();
    const DiskFolder disk;
    if (!disk.ok()) {
        Note("conf: cannot mount a folder under /var/tmp over /etc/ssh; no rewrite measured");
        return;
    }
    std::printf("(%s is %s on the disk, in this sandbox only)\n", kSshFolder, disk.path().c_str());
    for (const int lines : {100, 10000}) MeasureSize(lines, rounds);
    NoteLogLines("conf");
}

}  // namespace vornbench
