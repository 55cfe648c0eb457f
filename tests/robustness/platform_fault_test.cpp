// SPDX-License-Identifier: MIT
// Faults of the platform under the registry and the port, which the settings' own fault tests
// do not meet: a full disk, a read-only folder, a file replaced by a folder and a missing /proc.
// Each call gives its documented failure and leaves every file as it was.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "file_snapshot.h"
#include "library_fixture.h"
#include "processes.h"
#include "vorncore.h"
#include "vornssh.h"

namespace vorntest {
namespace {

namespace fs = std::filesystem;

// Puts the file system into a broken state and checks what the library's calls return, log and
// leave on disk. Most tests set up a fault, with a Mounted object or with folders made where files
// belong, and hand a table of FaultCase entries to Run, which makes the calls in order and
// compares snapshots around each. A Mounted object has to outlive the Run that depends on it,
// since its destructor takes the mount away. The /proc test makes its calls in a child process
// instead and gets their results through a pipe.
constexpr char kSshdConfig[] = "/etc/ssh/sshd_config";
constexpr int kNoCodeOfItsOwn = -1;

struct FaultCase {
    const char* name;
    std::function<int()> call;
    int result;
    int code;  // the error state after the call, or kNoCodeOfItsOwn when only the log tells
    const char* codeUnit;
    // The texts are patterns, hence the escaped brackets and dots in the tables below.
    std::vector<ExpectedLine> log;
};

int SetRecord(int port) {
    SSH_CONF conf {};
    conf.port = port;
    std::strcpy(conf.ciphers, "aes256-ctr");
    return VORNServiceSSHConfSet(&conf);
}

int GetRecord() {
    SSH_CONF conf {};
    return VORNServiceSSHConfGet(&conf);
}

// A file system of the test's own over target while it lives: a tmpfs of `kib` KiB holding
// the given files, or (kib 0) target itself again, read-only.
class Mounted {
public:
    Mounted(const std::string& target, int kib, const std::map<std::string, std::string>& files = {})
        : target_(target) {
        // Read-only takes two steps: Linux ignores MS_RDONLY on the call that creates a bind
        // mount, so the flag has to come with a remount of it.
        if (kib == 0) {
            if (mount(target.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
                throw std::runtime_error("cannot make " + target + " read-only");
            }
            return;
        }
        const std::string options = "size=" + std::to_string(kib) + "k,mode=0755";
        if (mount("tmpfs", target.c_str(), "tmpfs", 0, options.c_str()) != 0)
            throw std::runtime_error("cannot mount " + target);
        // Written after the mount, so the files land in the tmpfs. Whatever target held before is
        // hidden, not changed, and shows again once the mount is gone.
        for (const auto& [name, content] : files) WriteFile(target + "/" + name, content);
    }
    // A copy would unmount the same target a second time, and so could take away a mount that lies
    // beneath this one.
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;
    // MNT_DETACH takes the mount out of the tree even while something in it is still open, where a
    // plain unmount would fail as busy.
    ~Mounted() { umount2(target_.c_str(), MNT_DETACH); }

    // Takes every byte that is left with a file "filler".
    void Fill() const {
        const int fd = open((target_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const std::string chunk(4096, 'f');
        // A short write is no end: the loop goes on until a write stores nothing. 64 KiB take at
        // most 16 of these chunks, fewer with the given files beside them.
        while (write(fd, chunk.data(), chunk.size()) > 0) {
        }
        // Kept before close, which may set errno itself.
        const int error = errno;
        close(fd);
        // A filler that stopped for another reason would leave room, and the calls under test
        // might then succeed.
        if (error != ENOSPC) throw std::runtime_error("the filler stopped before " + target_ + " was full");
    }

private:
    std::string target_;
};

class PlatformFaultTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");  // the standard socket: none in the sandbox
        std::error_code ec;
        // remove_all also takes a folder, which the folder test makes at this path. That test's
        // own mkdir needs the path to be free.
        fs::remove_all(kSshdConfig, ec);
    }

    // Runs each case: its result, its code, its log, and not one file changed.
    static void Run(const std::vector<FaultCase>& cases, const std::vector<std::string>& folders) {
        for (const FaultCase& c : cases) {
            SCOPED_TRACE(c.name);
            // Taken with the fault already in place, so a filler or a folder standing in for a
            // file is part of both snapshots.
            const Snapshot before = TakeSnapshot(folders);
            // A marker that no case expects: a call that fails without setting the error state is
            // caught here, and cannot pass on the code an earlier case left.
            VLIBCErrSetEx(0x7777, "preset", 1);
            EXPECT_EQ(c.call(), c.result);
            // For cases marked kNoCodeOfItsOwn neither the code nor its unit is compared.
            if (c.code != kNoCodeOfItsOwn) {
                EXPECT_EQ(VLIBCErrGet(), c.code);
                EXPECT_STREQ(VLIBCErrorGetFile(), c.codeUnit);
            }
            ExpectLog(c.log);
            // TakeSnapshot adds the settings file and its siblings whatever the folders are, so
            // even an empty folder list checks them.
            EXPECT_EQ(Differences(before, TakeSnapshot(folders)), "");
        }
    }
};

TEST_F(PlatformFaultTest, AFullDiskFailsTheRegistryAndThePortAndChangesNothing) {
    {
        const Mounted registry("/usr/vorn/etc", 64, {{"sshd.reference", "shell=\"alice\"\nrsync=\"carol\"\n"}});
        registry.Fill();
        Run({{"Register",
              [] { return VORNServiceSSHRegister("sftpd", "bob"); },
              -1,
              kNoCodeOfItsOwn,
              "",
              {{kError, "ssh_register.cpp",
                "Failed to set key value \\[sftpd=bob\\]\\." + PlatformError(VLIBC_ERR_WRITE)}}},
             {"UnRegister",
              [] { return VORNServiceSSHUnRegister("shell"); },
              -1,
              kNoCodeOfItsOwn,
              "",
              {{kError, "ssh_unregister.cpp",
                "Failed to remove key \\[shell\\], errno=No space left on device\\." +
                    PlatformError(VLIBC_ERR_WRITE)}}}},
            {"/usr/vorn/etc"});
    }
    {
        const Mounted settings("/etc", 64, {{"vorninfo.conf", "ssh_port=\"2222\"\n"}});
        settings.Fill();
        Run({{"PortSet",
              [] { return VORNServiceSSHPortSet(2223); },
              -1,
              VLIBC_ERR_WRITE,
              "core_keyvalue.cpp",
              {{kError, "ssh_port_set.cpp", "Failed to set ssh port \\[No space left on device\\]"}}},
             {"ConfSet",
              [] { return SetRecord(2223); },
              -1,
              VLIBC_ERR_WRITE,
              "core_keyvalue.cpp",
              {{kError, "ssh_port_set.cpp", "Failed to set ssh port \\[No space left on device\\]"}}}},
            {});
    }
}

// Read-only registry folders are the registration tests' matter; the settings file's folder:
TEST_F(PlatformFaultTest, AReadOnlyFolderFailsAPortChangeAndChangesNothing) {
    WriteFile(kSettings, "ssh_port=\"2222\"\n");
    WriteFile(kSshdConfig, "Port 22\n");
    const Mounted readOnly("/etc", 0);
    Run({{"PortSet",
          [] { return VORNServiceSSHPortSet(2223); },
          -1,
          VLIBC_ERR_WRITE,
          "core_keyvalue.cpp",
          {{kError, "ssh_port_set.cpp", "Failed to set ssh port \\[Read-only file system\\]"}}},
         {"ConfSet",
          [] { return SetRecord(2223); },
          -1,
          VLIBC_ERR_WRITE,
          "core_keyvalue.cpp",
          {{kError, "ssh_port_set.cpp", "Failed to set ssh port \\[Read-only file system\\]"}}},
         {"the same port", [] { return VORNServiceSSHPortSet(2222); }, 0, kNoCodeOfItsOwn, "", {}}},
        {"/etc/ssh"});
}

TEST_F(PlatformFaultTest, AFileReplacedByAFolderIsAReadFailure) {
    ASSERT_EQ(mkdir(kReference, 0755), 0);
    ASSERT_EQ(mkdir(kSettings, 0755), 0);
    ASSERT_EQ(mkdir(kSshdConfig, 0755), 0);
    const std::string noBus =
        "ListUnitFilesByPatterns sshd\\.service: cannot connect to the system bus at "
        "\"unix:path=/run/dbus/system_bus_socket\": No such file or directory";
    Run({{"IsRegister",
          [] { return VORNServiceSSHIsRegister("shell"); },
          0,
          kNoCodeOfItsOwn,
          "",
          {{kError, "ssh_is_register.cpp", "Failed to get shell from sshd\\.conf\\." + PlatformError(VLIBC_ERR_READ)}}},
         {"KillByKey",
          [] { return VORNServiceSSHKillByKey("shell"); },
          -1,
          kNoCodeOfItsOwn,
          "",
          {{kError, "ssh_signal.cpp", "Failed to get key value \\[shell\\]\\." + PlatformError(VLIBC_ERR_READ)}}},
         {"Register",
          [] { return VORNServiceSSHRegister("sftpd", "bob"); },
          -1,
          kNoCodeOfItsOwn,
          "",
          {{kError, "ssh_register.cpp",
            "Failed to create \\[/usr/vorn/etc/sshd\\.reference\\]\\." + PlatformError(VLIBC_ERR_WRITE)}}},
         {"UnRegister",
          [] { return VORNServiceSSHUnRegister("shell"); },
          -1,
          kNoCodeOfItsOwn,
          "",
          {{kError, "ssh_signal.cpp", "Failed to get key value \\[shell\\]\\." + PlatformError(VLIBC_ERR_READ)},
           {kError, "ssh_unregister.cpp", "Failed to kill process for shell"},
           {kError, "ssh_unregister.cpp",
            "Failed to remove key \\[shell\\], errno=Is a directory\\." + PlatformError(VLIBC_ERR_READ)}}},
         // No manager here: no answer is no state, so neither goes on to the registry.
         {"SSHDStart",
          [] { return VORNServiceSSHSSHDStart(); },
          -1,
          kNoCodeOfItsOwn,
          "",
          {{kError, "systemd_bus.cpp", noBus}}},
         {"SSHDStop",
          [] { return VORNServiceSSHSSHDStop(); },
          -1,
          kNoCodeOfItsOwn,
          "",
          {{kError, "systemd_bus.cpp", noBus}}},
         {"PortGet",
          [] {
              int port = 0;
              return VORNServiceSSHPortGet(&port);
          },
          -1,
          VLIBC_ERR_READ,
          "core_file.cpp",
          {{kError, "ssh_port_get.cpp", "Failed to get ssh port \\[Is a directory\\]"}}},
         {"PortSet",
          [] { return VORNServiceSSHPortSet(2223); },
          -1,
          VLIBC_ERR_READ,
          "core_keyvalue.cpp",
          {{kError, "ssh_port_get.cpp", "Failed to get ssh port \\[Is a directory\\]"},
           {kError, "ssh_port_set.cpp", "Failed to get ssh port \\[Is a directory\\]"},
           {kError, "ssh_port_set.cpp", "Failed to set ssh port \\[Is a directory\\]"}}},
         {"ConfGet",
          [] { return GetRecord(); },
          -1,
          VLIBC_ERR_READ,
          "core_file.cpp",
          {{kError, "ssh_port_get.cpp", "Failed to get ssh port \\[Is a directory\\]"}}}},
        {"/etc/ssh", "/usr/vorn/etc"});

    // The settings file restored, the daemon configuration is the folder left.
    ASSERT_EQ(rmdir(kSettings), 0);
    Run({{"ConfGet", [] { return GetRecord(); }, -1, VLIBC_ERR_READ, "core_file.cpp", {}},
         {"ConfSet", [] { return SetRecord(22); }, -1, VLIBC_ERR_READ, "ssh_conf_set.cpp", {}}},
        {"/etc/ssh"});

    // Lock files that are folders: the lock cannot be taken.
    ASSERT_EQ(rmdir(kReference), 0);
    ASSERT_EQ(rmdir(kSshdConfig), 0);
    WriteFile(kSshdConfig, "Port 22\n");
    fs::remove("/run/vorn/lock/400000.lock");
    fs::remove("/run/vorn/lock/400001.lock");
    fs::create_directories("/run/vorn/lock/400000.lock");
    fs::create_directories("/run/vorn/lock/400001.lock");
    Run({{"Register",
          [] { return VORNServiceSSHRegister("sftpd", "bob"); },
          -1,
          kNoCodeOfItsOwn,
          "",
          {{kError, "core_lock.cpp",
            "Lock file /run/vorn/lock/400000\\.lock is not a regular file of root's; refusing it\\."},
           {kError, "ssh_register.cpp", "Lock failed\\." + PlatformError(VLIBC_ERR_LOCK)}}},
         {"ConfSet",
          [] { return SetRecord(22); },
          -1,
          VLIBC_ERR_LOCK,
          "core_lock.cpp",
          {{kError, "core_lock.cpp",
            "Lock file /run/vorn/lock/400001\\.lock is not a regular file of root's; refusing it\\."},
           {kError, "ssh_conf_set.cpp", "Lock failed\\." + PlatformError(VLIBC_ERR_LOCK)}}}},
        {"/etc/ssh", "/usr/vorn/etc"});
}

// Only the signalling needs /proc: without it every other call does its work, and a kill that
// cannot scan is logged, as a failed kill always is.
TEST_F(PlatformFaultTest, WithoutProcOnlyTheSignallingFails) {
    WriteFile(kReference, "shell=\"alice\"\nsftpd=\"bob\"\n");
    WriteFile(kSettings, "ssh_port=\"2222\"\n");
    WriteFile(kSshdConfig, "Port 22\n");
    FakeSshd alice("sshd: alice@pts/0");
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const int status = RunInChild([&report] {
        if (unshare(CLONE_NEWNS) != 0 || mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0) return 10;
        const int results[] = {VORNServiceSSHIsRegister("shell"),
                               VORNServiceSSHKillByKey("shell"),
                               VORNServiceSSHReloadByKey("shell"),
                               VORNServiceSSHRegister("rsync", "carol"),
                               VORNServiceSSHUnRegister("shell"),
                               VORNServiceSSHPortSet(2223),
                               SetRecord(2223),
                               GetRecord()};
        return write(report[1], results, sizeof results) == sizeof results ? 0 : 11;
    });
    close(report[1]);
    int results[8] = {};
    const ssize_t got = read(report[0], results, sizeof results);
    close(report[0]);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof results));
    EXPECT_EQ(std::vector<int>(results, results + 8), (std::vector<int> {1, -1, -1, 0, 0, 0, 0, 0}));
    const ExpectedLine noScan {kError, "ssh_process_scan.cpp", "Failed to glob\\. err=2"};
    // The port change finds "shell" unregistered by then.
    ExpectLog({noScan,
               noScan,
               noScan,
               {kError, "ssh_unregister.cpp", "Failed to kill process for shell"},
               {kError, "ssh_signal.cpp", "Failed to get key value \\[shell\\]\\." + PlatformError(VLIBC_ERR_NOTFOUND)},
               {kError, "ssh_port_set.cpp", "Failed to kill process for shell"}});
    EXPECT_EQ(ReadFile(kReference), "sftpd=\"bob\"\nrsync=\"carol\"\n");
    EXPECT_EQ(ReadFile(kSettings), "ssh_port=\"2223\"\n");
    EXPECT_EQ(ReadFile(kSshdConfig), "Ciphers aes256-ctr\nPort 22\n");
    // The scan never ran: the registered client's session is untouched.
    EXPECT_EQ(alice.Finish(), Fate::Spared);
}

}  // namespace
}  // namespace vorntest
