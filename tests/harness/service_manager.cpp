// SPDX-License-Identifier: MIT
#include "service_manager.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "sandbox.h"
#include "vorn/unique_fd.h"

namespace vorntest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a systemd user manager as a child process, in a folder and cgroups of its own, and drives
// it over D-Bus. Construction writes a start unit, forks the manager into the cgroups, and waits
// until it answers on its private socket and owns its name on the session bus. Calls then go over
// the private connection, while the bus address is for the library under test. Signals about ended
// jobs collect in one list, which job runs search and a separate call empties. Teardown asks the
// manager to exit, kills what remains in the cgroups, and removes cgroups and folder.
constexpr char kDestination[] = "org.freedesktop.systemd1";
constexpr char kManagerPath[] = "/org/freedesktop/systemd1";
constexpr char kManagerInterface[] = "org.freedesktop.systemd1.Manager";
constexpr auto kReadyDeadline = 10s;
constexpr auto kExitDeadline = 10s;
// Ten seconds in microseconds, the unit sd-bus counts in. A manager that hangs fails the call
// instead of blocking the test.
constexpr uint64_t kCallTimeoutUsec = 10'000'000;
// The test's own start unit: the manager's bus comes up with it, nothing else does.
constexpr char kStartUnit[] = "vorntest.target";

[[noreturn]] void Throw(const std::string& what) { throw std::runtime_error("service manager: " + what); }

// Holds the error that a bus call fills in and frees it at the end of the scope. Text prefers the
// D-Bus error name and message; a failure on this side leaves those unset, and then r, a negative
// errno, is what there is to describe.
class ErrorText {
public:
    ~ErrorText() { sd_bus_error_free(&error); }
    std::string Text(int r) const {
        return error.message != nullptr ? std::string(error.name) + ": " + error.message : std::strerror(-r);
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
};

struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// Object paths allow few characters, so the others are escaped as an underscore and two hex
// digits: "sshd.service" becomes "/org/freedesktop/systemd1/unit/sshd_2eservice". The encoded path
// is allocated by sd-bus and freed here after copying.
std::string UnitPath(const std::string& unit) {
    char* path = nullptr;
    if (sd_bus_path_encode("/org/freedesktop/systemd1/unit", unit.c_str(), &path) < 0) Throw("bad unit " + unit);
    std::string result = path;
    std::free(path);
    return result;
}

// Each step runs only if the one before it succeeded, so r keeps the first failure. busClient is
// true for a message bus, which expects a Hello first, and false for the manager's private socket,
// where the manager itself is the peer. Failure gives null instead of an exception, because the
// constructor retries while the manager is still starting. The caller owns the connection.
sd_bus* Connect(const std::string& address, bool busClient) {
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus, busClient ? 1 : 0);
    if (r >= 0) r = sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec);
    if (r >= 0) r = sd_bus_start(bus);
    if (r < 0) {
        sd_bus_close_unref(bus);
        return nullptr;
    }
    return bus;
}

// Whether the manager owns its name on the bus that the library will use.
bool ServesOnBus(const std::string& address) {
    sd_bus* bus = Connect(address, true);
    if (bus == nullptr) return false;
    sd_bus_message* reply = nullptr;
    int owned = 0;
    // The broker is asked, not the manager: the bus can accept connections before the manager has
    // claimed its name on it.
    const int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "NameHasOwner", nullptr, &reply, "s", kDestination);
    // sd-bus stores a boolean in an int, so owned must not be a bool.
    if (r >= 0) sd_bus_message_read(reply, "b", &owned);
    sd_bus_message_unref(reply);
    sd_bus_close_unref(bus);
    return r >= 0 && owned != 0;
}

// The sandbox has no cgroup tree of its own, so test programs running side by side make their
// folders in the same place. A random name keeps them apart.
std::string RandomName() {
    std::random_device random;
    std::ostringstream name;
    name << "vorntest." << std::hex << random() << random();
    return name.str();
}

// The hierarchies that track processes here: cgroup v2 alone, or (hybrid hosts) the unified
// one and systemd's own named v1 hierarchy.
std::vector<std::string> CgroupRoots() {
    if (PathExists("/sys/fs/cgroup/cgroup.controllers")) return {"/sys/fs/cgroup"};
    std::vector<std::string> roots;
    // The order matters: the first root found becomes the front of cgroups_, which the process
    // lookups use.
    for (const char* root : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup/systemd"}) {
        if (PathExists(std::string(root) + "/cgroup.procs")) roots.push_back(root);
    }
    return roots;
}

// Lists top and the folders below it. A missing top gives an empty list, and an error ends the
// walk with what was found so far, since groups can vanish while it runs.
std::vector<std::string> CgroupTree(const std::string& top) {
    std::vector<std::string> folders;
    std::error_code ec;
    if (!fs::is_directory(top, ec)) return folders;
    folders.push_back(top);
    for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) folders.push_back(it->path());
    }
    return folders;
}

std::vector<pid_t> CgroupProcesses(const std::string& top) {
    std::vector<pid_t> pids;
    for (const std::string& folder : CgroupTree(top)) {
        std::ifstream procs(folder + "/cgroup.procs");
        for (pid_t pid = 0; procs >> pid;) {
            // The kernel shows a process outside the reader's PID namespace as 0. Such an entry
            // must not reach kill, where 0 means the caller's own process group.
            if (pid > 0) pids.push_back(pid);
        }
    }
    return pids;
}

// Waits on a pidfd, which becomes readable when the process ends, and does not reap it. The caller
// still has to call waitpid, and until then the pid cannot be given to another process. A pid that
// cannot be opened counts as ended.
bool EndsWithin(pid_t pid, std::chrono::milliseconds timeout) {
    const int handle = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (handle < 0) return true;
    pollfd ended {handle, POLLIN, 0};
    int polled;
    while ((polled = poll(&ended, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
    }
    close(handle);
    return polled == 1;
}

std::string Tail(const std::string& path) {
    const std::string log = ReadFile(path);
    // Keeps the end of the log, where the reason for a failure stands: of 3500 bytes the first 500
    // are dropped.
    return log.size() > 3000 ? log.substr(log.size() - 3000) : log;
}

// The nodes that the machine's first process makes at boot in /run/systemd/inaccessible, one of
// each type, mode 0000: a unit's ProtectHome=, ProtectKernelTunables= and InaccessiblePaths= mount
// them over what they hide, and its setup fails (226/NAMESPACE) without them. A user manager makes
// its own in its runtime folder, but a manager running as root looks here.
void MakeInaccessibleNodes() {
    const std::string folder = "/run/systemd/inaccessible";
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) Throw("cannot make " + folder);
    const struct {
        const char* name;
        mode_t type;
    } nodes[] = {{"reg", S_IFREG}, {"fifo", S_IFIFO}, {"sock", S_IFSOCK}, {"chr", S_IFCHR}, {"blk", S_IFBLK}};
    for (const auto& node : nodes) {
        const std::string path = folder + "/" + node.name;
        // A node that exists already is fine: each test starts a manager, and they share the
        // sandbox's /run. The chmod then sets mode 0 on old and new nodes alike.
        if (mknod(path.c_str(), node.type, makedev(0, 0)) != 0 && errno != EEXIST) Throw("cannot make " + path);
        chmod(path.c_str(), 0);
    }
    const std::string dir = folder + "/dir";
    if (mkdir(dir.c_str(), 0) != 0 && errno != EEXIST) Throw("cannot make " + dir);
    chmod(dir.c_str(), 0);
}

}  // namespace

// The start unit wants dbus.service, so without that unit file the manager would come up with no
// bus for the library.
bool HaveSystemd() { return access(kSystemd, X_OK) == 0 && PathExists("/usr/lib/systemd/user/dbus.service"); }

bool UsePrivateNetwork() {
    // Each test suite asks for this, but one namespace serves the whole program; later calls
    // return at once.
    static bool done = false;
    if (done) return true;
    if (unshare(CLONE_NEWNET) != 0) return false;
    const vorn::UniqueFd socketFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request {};
    std::strcpy(request.ifr_name, "lo");
    if (!socketFd || ioctl(socketFd.get(), SIOCGIFFLAGS, &request) != 0) return false;
    // The flags are read first and written back with one bit added, so the others keep their
    // values.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (ioctl(socketFd.get(), SIOCSIFFLAGS, &request) != 0) return false;
    done = true;
    return true;
}

ServiceManager::ServiceManager() {
    std::error_code ec;
    fs::create_directories("/run/vorntest", ec);
    char folder[] = "/run/vorntest/systemd.XXXXXX";
    // mkdtemp replaces the X's in place, so folder holds the real name afterwards.
    if (mkdtemp(folder) == nullptr) Throw(std::string("mkdtemp: ") + std::strerror(errno));
    folder_ = folder;
    runtimeFolder_ = folder_ + "/runtime";
    configFolder_ = folder_ + "/config";
    unitFolder_ = configFolder_ + "/systemd/user";
    busAddress_ = "unix:path=" + runtimeFolder_ + "/bus";
    logPath_ = folder_ + "/manager.log";
    try {
        fs::create_directories(runtimeFolder_);
        // Mode 0700, as the XDG specification demands of a runtime folder.
        fs::permissions(runtimeFolder_, fs::perms::owner_all);
        fs::create_directories(unitFolder_);
        // The manager refuses to start where this folder is missing; /run is the sandbox's own.
        fs::create_directories("/run/systemd/system");
        MakeInaccessibleNodes();
        WriteFile(unitFolder_ + "/" + kStartUnit,
                  "[Unit]\nDescription=Start of the test's manager\nWants=dbus.service\n");

        const std::string name = RandomName();
        for (const std::string& root : CgroupRoots()) {
            const std::string cgroup = root + "/" + name;
            if (mkdir(cgroup.c_str(), 0755) != 0) Throw("cannot create " + cgroup + ": " + std::strerror(errno));
            // Recorded only once made, so Stop removes no folder that this object did not create.
            cgroups_.push_back(cgroup);
        }
        if (cgroups_.empty()) Throw("no cgroup hierarchy to run in");

        // Everything the child needs is made before fork: after it, only system calls.
        std::vector<std::string> procs;
        for (const std::string& cgroup : cgroups_) procs.push_back(cgroup + "/cgroup.procs");
        const std::string unitOption = std::string("--unit=") + kStartUnit;
        const char* const argv[] = {"systemd",
                                    "--user",
                                    unitOption.c_str(),
                                    "--log-target=console",
                                    "--log-level=info",
                                    "--default-standard-output=null",
                                    "--default-standard-error=null",
                                    nullptr};
        const std::string env[] = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                   "HOME=" + folder_, "LANG=C.UTF-8", "XDG_RUNTIME_DIR=" + runtimeFolder_,
                                   "XDG_CONFIG_HOME=" + configFolder_};
        std::vector<const char*> envp;
        // These pointers lead into env, which must stay alive and unchanged until the child's
        // execve. The manager gets this list alone and nothing from the test's environment.
        for (const std::string& e : env) envp.push_back(e.c_str());
        envp.push_back(nullptr);
        // Both descriptors close on exec. The copies that dup2 makes in the child do not carry
        // that flag, so the manager keeps them as its standard streams.
        const vorn::UniqueFd log(open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        const vorn::UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!log || !null) Throw("cannot open the manager's log");

        pid_ = fork();
        if (pid_ < 0) Throw("fork failed");
        if (pid_ == 0) {
            // The manager dies with the thread that forked it, even if the test ends without
            // running the destructor.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            setsid();
            char number[16];
            const int length = std::snprintf(number, sizeof number, "%d", getpid());
            // The child joins the cgroups before execve. Whatever the manager starts is then born
            // inside them, and Stop can find it even after it has left its parent or session.
            for (const std::string& path : procs) {
                const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
                if (fd < 0 || write(fd, number, static_cast<size_t>(length)) != length) _exit(120);
                close(fd);
            }
            // The manager and its services never write to the machine's console, nor into the
            // tests' own log socket.
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                _exit(121);
            // These mounts are made in the child's private namespace, so the harness keeps
            // receiving on its own /dev/log. A device that does not exist needs no cover.
            for (const char* device : {"/dev/console", "/dev/kmsg", "/dev/log"}) {
                if (access(device, F_OK) == 0 && mount("/dev/null", device, nullptr, MS_BIND, nullptr) != 0) _exit(122);
            }
            dup2(null.get(), STDIN_FILENO);
            dup2(log.get(), STDOUT_FILENO);
            dup2(log.get(), STDERR_FILENO);
            execve(kSystemd, const_cast<char* const*>(argv), const_cast<char* const*>(envp.data()));
            _exit(127);
        }

        const std::string privateAddress = "unix:path=" + runtimeFolder_ + "/systemd/private";
        const auto deadline = std::chrono::steady_clock::now() + kReadyDeadline;
        // Ready means both: the private connection is open and the manager owns its name on the
        // bus. The second comes later, as the bus is a service that the manager starts.
        while (bus_ == nullptr || !ServesOnBus(busAddress_)) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // The process is reaped already. Clearing pid_ keeps Stop from waiting for it
                // again. The status printed is the raw wait status: a child that left with code
                // 121 shows as 121 * 256 = 30976.
                pid_ = -1;
                Throw("the manager exited (status " + std::to_string(status) + "):\n" + Tail(logPath_));
            }
            if (std::chrono::steady_clock::now() > deadline) Throw("not ready within 10 s:\n" + Tail(logPath_));
            if (bus_ == nullptr && PathExists(runtimeFolder_ + "/systemd/private"))
                bus_ = Connect(privateAddress, false);
            std::this_thread::sleep_for(10ms);
        }
        ErrorText error;
        // The match is in place before Subscribe, so no job signal arrives without a handler. It
        // holds a pointer to this object, and Stop drops the slot for that reason before anything
        // else.
        int r = sd_bus_match_signal(bus_, &slot_, kDestination, kManagerPath, kManagerInterface, "JobRemoved",
                                    &ServiceManager::OnJobRemoved, this);
        if (r >= 0)
            r = sd_bus_call_method(bus_, kDestination, kManagerPath, kManagerInterface, "Subscribe", &error.error,
                                   nullptr, "");
        if (r < 0) Throw("cannot watch jobs: " + error.Text(r));
    } catch (...) {
        // A constructor that throws gets no destructor call, so whatever was made up to here is
        // undone now.
        Stop();
        throw;
    }
}

ServiceManager::~ServiceManager() { Stop(); }

// Called by sd_bus_process for each JobRemoved signal, whose fields are the job's number, its
// object path, the unit and the result. Signals that arrive while another call waits for its
// answer stay queued until then. Returning 0 lets other handlers see the signal too.
int ServiceManager::OnJobRemoved(sd_bus_message* signal, void* self, sd_bus_error*) {
    uint32_t id = 0;
    const char *job = nullptr, *unit = nullptr, *result = nullptr;
    if (sd_bus_message_read(signal, "uoss", &id, &job, &unit, &result) >= 0) {
        static_cast<ServiceManager*>(self)->ends_.push_back({job, {unit, result}});
    }
    return 0;
}

// Undoes construction from any stage: each part checks that its thing was made and clears the
// member afterwards, so a second call does nothing. The order counts. The manager must be gone
// before the leftovers are killed, or it could restart them, and the cgroups must be empty before
// they can be removed.
void ServiceManager::Stop() {
    if (bus_ != nullptr) {
        sd_bus_slot_unref(slot_);
        slot_ = nullptr;
        // The manager leaves its services' processes as they are; they end below.
        sd_bus_call_method(bus_, kDestination, kManagerPath, kManagerInterface, "Exit", nullptr, nullptr, "");
        sd_bus_close_unref(bus_);
        bus_ = nullptr;
    }
    if (pid_ > 0) {
        // EndsWithin leaves the process unreaped, so the waitpid below is needed whether it ended
        // by itself or was killed.
        if (!EndsWithin(pid_, std::chrono::duration_cast<std::chrono::milliseconds>(kExitDeadline)))
            kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + kExitDeadline;
    for (const std::string& cgroup : cgroups_) {
        // One pass is not enough: a process can fork between the reading of the list and the kill.
        // The loop repeats until the cgroup is empty or the deadline, shared by all the cgroups,
        // has passed.
        for (;;) {
            const std::vector<pid_t> left = CgroupProcesses(cgroup);
            if (left.empty() || std::chrono::steady_clock::now() > deadline) break;
            for (const pid_t pid : left) kill(pid, SIGKILL);
            std::this_thread::sleep_for(5ms);
        }
        std::vector<std::string> folders = CgroupTree(cgroup);
        // A folder's path is longer than its parent's, so sorting by falling length puts children
        // first; a cgroup that still has child groups cannot be removed. Plain rmdir is used
        // because the kernel's files inside a cgroup cannot be deleted one by one.
        std::sort(folders.begin(), folders.end(),
                  [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
        for (const std::string& folder : folders) rmdir(folder.c_str());
    }
    cgroups_.clear();
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
    folder_.clear();
}

// Replaces any unit file of that name. The manager works from what it has loaded, so it is told to
// read its files again.
void ServiceManager::WriteUnit(const std::string& name, const std::string& content) {
    WriteFile(unitFolder_ + "/" + name, content);
    Reload();
}

void ServiceManager::LinkUnit(const std::string& alias, const std::string& target) {
    std::error_code ec;
    // A link cannot be made over an existing name, so an old alias goes first. Its absence is no
    // error: create_symlink sets ec anew.
    fs::remove(unitFolder_ + "/" + alias, ec);
    fs::create_symlink(target, unitFolder_ + "/" + alias, ec);
    if (ec) Throw("cannot link " + alias + ": " + ec.message());
    Reload();
}

void ServiceManager::Reload() {
    ErrorText error;
    const int r =
        sd_bus_call_method(bus_, kDestination, kManagerPath, kManagerInterface, "Reload", &error.error, nullptr, "");
    if (r < 0) Throw("Reload: " + error.Text(r));
}

// Reads properties of type string; a number such as MainPID needs a typed read. The service flag
// picks the interface: ActiveState belongs to units in general, ControlGroup to services.
std::string ServiceManager::Property(const std::string& unit, const std::string& name, bool service) {
    ErrorText error;
    char* value = nullptr;
    const int r =
        sd_bus_get_property_string(bus_, kDestination, UnitPath(unit).c_str(),
                                   service ? "org.freedesktop.systemd1.Service" : "org.freedesktop.systemd1.Unit",
                                   name.c_str(), &error.error, &value);
    if (r < 0) Throw("property " + name + " of " + unit + ": " + error.Text(r));
    std::string result = value;
    std::free(value);
    return result;
}

// The result is 0 while the service has no main process.
uint32_t ServiceManager::MainPid(const std::string& unit) {
    ErrorText error;
    uint32_t pid = 0;
    const int r = sd_bus_get_property_trivial(bus_, kDestination, UnitPath(unit).c_str(),
                                              "org.freedesktop.systemd1.Service", "MainPID", &error.error, 'u', &pid);
    if (r < 0) Throw("MainPID of " + unit + ": " + error.Text(r));
    return pid;
}

// Asks the manager's own object, not a unit's: "running" when all is well, "degraded" when some
// unit has failed.
std::string ServiceManager::SystemState() {
    ErrorText error;
    char* value = nullptr;
    const int r = sd_bus_get_property_string(bus_, kDestination, kManagerPath, kManagerInterface, "SystemState",
                                             &error.error, &value);
    if (r < 0) Throw("the manager's SystemState: " + error.Text(r));
    std::string result = value;
    std::free(value);
    return result;
}

// Returns the job's object path as soon as the job is queued, without waiting for it to end. The
// string read from the reply lives inside the reply, and the returned copy is made before the
// reply is released.
std::string ServiceManager::QueueJob(const std::string& method, const std::string& unit, const std::string& mode) {
    ErrorText error;
    sd_bus_message* raw = nullptr;
    const int r = sd_bus_call_method(bus_, kDestination, kManagerPath, kManagerInterface, method.c_str(), &error.error,
                                     &raw, "ss", unit.c_str(), mode.c_str());
    const MessagePtr reply(raw);
    const char* job = nullptr;
    if (r < 0 || sd_bus_message_read(reply.get(), "o", &job) < 0) Throw(method + " " + unit + ": " + error.Text(r));
    return job;
}

// Queues the job, then handles signals until one names the same job path, and returns its result,
// such as "done". The entry stays in ends_ until TakeJobEnds clears it.
std::string ServiceManager::RunJob(const std::string& method, const std::string& unit) {
    const std::string job = QueueJob(method, unit);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        for (const Ended& ended : ends_) {
            if (ended.job == job) return ended.end.result;
        }
        if (std::chrono::steady_clock::now() > deadline)
            Throw(method + " " + unit + ": the job did not end within 10 s");
        // A positive result means that a message was handled, perhaps the one awaited, so the list
        // is searched again at once. Otherwise the wait lasts at most 0.1 s, which keeps the
        // deadline check running on a silent bus.
        if (sd_bus_process(bus_, nullptr) > 0) continue;
        sd_bus_wait(bus_, 100'000);
    }
}

void ServiceManager::Enable(const std::string& unit) {
    ErrorText error;
    // "as" takes a count and then that many strings, here one. The two zeros say that the links
    // are to last beyond the runtime folder and are not to replace existing ones.
    const int r = sd_bus_call_method(bus_, kDestination, kManagerPath, kManagerInterface, "EnableUnitFiles",
                                     &error.error, nullptr, "asbb", 1, unit.c_str(), 0, 0);
    if (r < 0) Throw("EnableUnitFiles " + unit + ": " + error.Text(r));
    // Enabling only changes links on disk; the manager learns of them by reloading.
    Reload();
}

void ServiceManager::Disable(const std::string& unit) {
    ErrorText error;
    const int r = sd_bus_call_method(bus_, kDestination, kManagerPath, kManagerInterface, "DisableUnitFiles",
                                     &error.error, nullptr, "asb", 1, unit.c_str(), 0);
    if (r < 0) Throw("DisableUnitFiles " + unit + ": " + error.Text(r));
    Reload();
}

std::vector<std::string> ServiceManager::LoadedUnits() {
    ErrorText error;
    sd_bus_message* raw = nullptr;
    int r =
        sd_bus_call_method(bus_, kDestination, kManagerPath, kManagerInterface, "ListUnits", &error.error, &raw, "");
    const MessagePtr reply(raw);
    if (r < 0) Throw("ListUnits: " + error.Text(r));
    std::vector<std::string> names;
    r = sd_bus_message_enter_container(reply.get(), 'a', "(ssssssouso)");
    const char* name = nullptr;
    // Each entry is a struct of ten fields, and a null pointer skips one, so only the name is
    // taken. The read returns 0 at the end of the array and a negative errno on failure, which the
    // check after the loop tells apart.
    while (r > 0 && (r = sd_bus_message_read(reply.get(), "(ssssssouso)", &name, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, nullptr, nullptr, nullptr)) > 0) {
        names.emplace_back(name);
    }
    if (r < 0) Throw(std::string("ListUnits: ") + std::strerror(-r));
    return names;
}

std::vector<pid_t> ServiceManager::UnitProcesses(const std::string& unit) {
    const std::string cgroup = Property(unit, "ControlGroup", true);
    // An inactive unit has no control group. Going on with an empty path would list the whole
    // hierarchy, the machine's own processes included.
    if (cgroup.empty() || cgroups_.empty()) return {};
    // The manager's paths are those of the hierarchy it runs in, whose root this folder is.
    const std::string root = cgroups_.front().substr(0, cgroups_.front().rfind('/'));
    // The property starts at the hierarchy's root and so contains this manager's folder already:
    // "/sys/fs/cgroup" plus "/vorntest.1a2b/app.slice/x.service".
    return CgroupProcesses(root + cgroup);
}

std::vector<JobEnd> ServiceManager::TakeJobEnds() {
    // The answer to a call comes after every signal the manager sent before it.
    ErrorText error;
    const int r = sd_bus_call_method(bus_, kDestination, kManagerPath, "org.freedesktop.DBus.Peer", "Ping",
                                     &error.error, nullptr, "");
    if (r < 0) Throw("Ping: " + error.Text(r));
    // The signals that came in ahead of the answer are still queued; this loop hands them to
    // OnJobRemoved, which fills ends_.
    while (sd_bus_process(bus_, nullptr) > 0) {
    }
    std::vector<JobEnd> taken;
    for (const Ended& ended : ends_) taken.push_back(ended.end);
    ends_.clear();
    return taken;
}

std::vector<pid_t> ServiceManager::Processes() const {
    // The first hierarchy is enough, as the manager joined each of them before it started
    // anything. The manager itself is in the list.
    return cgroups_.empty() ? std::vector<pid_t> {} : CgroupProcesses(cgroups_.front());
}

// Redirects the system bus for as long as this object lives. had_ tells a variable that was unset
// from one set to an empty string, so that the destructor restores exactly what was there.
SystemBusAddress::SystemBusAddress(const std::string& address) {
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
        had_ = true;
        old_ = old;
    }
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
}

SystemBusAddress::~SystemBusAddress() {
    if (had_) {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", old_.c_str(), 1);
    } else {
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
}

}  // namespace vorntest
