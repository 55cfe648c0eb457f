// SPDX-License-Identifier: MIT
#include "fleet.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "sandbox.h"

namespace vorntest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

[[noreturn]] void Throw(const std::string& what) { throw std::runtime_error("fleet: " + what); }

std::string MakeFolder(const std::string& pattern) {
    std::string name = pattern;
    if (mkdtemp(name.data()) == nullptr) Throw("mkdtemp " + pattern);
    return name;
}

// The collection, built from the source tree and installed once per process, as an
// administrator installs it from the repository's build.
// Removes its folder when the process ends.
struct ScratchFolder {
    std::string path;
    ~ScratchFolder() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

const std::string& Collections() {
    static ScratchFolder scratch;
    static const std::string folder = [] {
        scratch.path = MakeFolder("/tmp/vornfleet-collection.XXXXXX");
        const std::string& top = scratch.path;
        const std::string home = top + "/home";
        fs::create_directories(home);
        const std::vector<std::string> env = {"env",          "-i",           "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                              "LANG=C.UTF-8", "HOME=" + home, "ANSIBLE_HOME=" + home + "/.ansible"};
        std::vector<std::string> build = env;
        build.insert(build.end(), {"ansible-galaxy", "collection", "build", "--force", "--output-path", top,
                                   VORN_COLLECTION_SOURCE});
        const CommandResult built = RunCommand(build, "", 120s);
        if (built.status != 0) Throw("ansible-galaxy collection build failed:\n" + built.output);
        std::string tarball;
        for (const auto& entry : fs::directory_iterator(top)) {
            if (entry.path().extension() == ".gz") tarball = entry.path();
        }
        if (tarball.empty()) Throw("ansible-galaxy built no archive:\n" + built.output);
        std::vector<std::string> install = env;
        install.insert(install.end(),
                       {"ansible-galaxy", "collection", "install", "--force", "-p", top + "/collections", tarball});
        const CommandResult installed = RunCommand(install, "", 120s);
        if (installed.status != 0) Throw("ansible-galaxy collection install failed:\n" + installed.output);
        return top + "/collections";
    }();
    return folder;
}

int Remaining(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

std::string FleetMissing() {
    for (const char* program : {kAnsiblePlaybook, "/usr/bin/ansible-galaxy", "/usr/bin/ssh", "/usr/bin/ssh-keygen",
                                "/usr/sbin/sshd", "/usr/bin/python3", "/lib/systemd/systemd"}) {
        if (access(program, X_OK) != 0) return std::string(program) + " is missing (scripts/setup.sh installs it)";
    }
    if (!PathExists("/usr/lib/systemd/user/dbus.service")) return "dbus-user-session is missing";
    return "";
}

FleetHost::FleetHost(int index, const std::string& publicKey) : index_(index) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) Throw("pipe");
    const std::string number = std::to_string(index);
    pid_ = fork();
    if (pid_ < 0) Throw("fork");
    if (pid_ == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        execl(FLEET_HOST_PATH, FLEET_HOST_PATH, number.c_str(), publicKey.c_str(), nullptr);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
}

FleetHost::~FleetHost() {
    close(in_);  // the host's end of input: it stops its manager and exits
    close(out_);
    if (pid_ <= 0) return;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);  // its sandbox's first process dies with it
            waitpid(pid_, &status, 0);
            break;
        }
        usleep(20'000);
    }
}

void FleetHost::AwaitReady() {
    const std::string line = Request("");
    if (line != "ready") Throw(FleetHostName(index_) + " did not start: " + line);
}

std::string FleetHost::Request(const std::string& line) {
    if (!line.empty()) {
        const std::string sent = line + "\n";
        if (write(in_, sent.data(), sent.size()) != static_cast<ssize_t>(sent.size()))
            Throw(FleetHostName(index_) + ": cannot write a request");
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        const size_t end = buffered_.find('\n');
        if (end != std::string::npos) {
            std::string answer = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return answer;
        }
        pollfd ready{out_, POLLIN, 0};
        const int polled = poll(&ready, 1, Remaining(deadline));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return "no answer within 60 s";
        char chunk[512];
        const ssize_t n = read(out_, chunk, sizeof chunk);
        if (n <= 0) return "the host ended";
        buffered_.append(chunk, static_cast<size_t>(n));
    }
}

std::string FleetHost::ReadFile(const std::string& path) const {
    return vorntest::ReadFile("/proc/" + std::to_string(pid_) + "/root" + path);
}

uint32_t FleetHost::SshdMainPid() {
    const std::string answer = Request("mainpid");
    char* end = nullptr;
    const unsigned long pid = std::strtoul(answer.c_str(), &end, 10);
    if (answer.empty() || *end != '\0') Throw(FleetHostName(index_) + ": " + answer);
    return static_cast<uint32_t>(pid);
}

std::string FleetHost::SshdState() { return Request("state"); }

int FleetHost::AcceptedLogins() const {
    const std::string log = ReadFile(kFleetSshdLog);
    int count = 0;
    for (size_t at = log.find("Accepted publickey"); at != std::string::npos;
         at = log.find("Accepted publickey", at + 1))
        ++count;
    return count;
}

std::vector<std::pair<std::string, JsonValue>> PlayRun::Results(const std::string& task) const {
    std::vector<std::pair<std::string, JsonValue>> results;
    for (const JsonValue& play : json["plays"].items) {
        for (const JsonValue& entry : play["tasks"].items) {
            if (entry["task"]["name"].text != task) continue;
            for (const auto& [host, result] : entry["hosts"].members) results.emplace_back(host, result);
        }
    }
    return results;
}

JsonValue PlayRun::Result(const std::string& task, const std::string& host) const {
    JsonValue found;
    for (const auto& [name, result] : Results(task)) {
        if (name == host) found = result;
    }
    return found;
}

Fleet::Fleet(int hosts) {
    Collections();  // built before the hosts start: a failure costs no host
    folder_ = MakeFolder("/tmp/vornfleet.XXXXXX");
    key_ = folder_ + "/id_ed25519";
    const CommandResult made = RunCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "fleet", "-f", key_});
    if (made.status != 0) Throw("ssh-keygen: " + made.output);
    for (const char* sub : {"/home", "/ansible/tmp", "/cp"}) fs::create_directories(folder_ + sub);
    WriteFile(folder_ + "/ansible.cfg", "");
    try {
        for (int i = 1; i <= hosts; ++i) hosts_.push_back(std::make_unique<FleetHost>(i, key_ + ".pub"));
        // They start side by side; each has a deadline of its own.
        for (auto& host : hosts_) host->AwaitReady();
        WriteInventory();
    } catch (...) {
        hosts_.clear();
        std::error_code ec;
        fs::remove_all(folder_, ec);
        throw;
    }
}

Fleet::~Fleet() {
    // The controller's shared connections end with their hosts' daemons.
    hosts_.clear();
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

std::string Fleet::WriteInventory(const std::map<int, std::map<std::string, std::string>>& vars) {
    std::ostringstream text;
    text << "[fleet]\n";
    for (const auto& host : hosts_) {
        text << FleetHostName(host->Index()) << " ansible_host=" << FleetAddress(host->Index());
        const auto own = vars.find(host->Index());
        if (own != vars.end()) {
            for (const auto& [name, value] : own->second) text << " " << name << "='" << value << "'";
        }
        text << "\n";
    }
    text << "[fleet:vars]\nansible_user=root\nansible_port=" << kFleetSshPort
         << "\nansible_python_interpreter=/usr/bin/python3\n"
            "ansible_remote_tmp=/run/ansible-tmp\nansible_ssh_private_key_file="
         << key_ << "\n";
    inventory_ = folder_ + "/inventory";
    WriteFile(inventory_, text.str());
    return inventory_;
}

std::vector<std::string> Fleet::Environment() const {
    return {"env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
            // Nothing lands in the source tree (the callback's folder) while the tests run.
            "PYTHONDONTWRITEBYTECODE=1", "HOME=" + folder_ + "/home", "ANSIBLE_CONFIG=" + folder_ + "/ansible.cfg",
            "ANSIBLE_HOME=" + folder_ + "/ansible", "ANSIBLE_LOCAL_TEMP=" + folder_ + "/ansible/tmp",
            "ANSIBLE_SSH_CONTROL_PATH_DIR=" + folder_ + "/cp",
            // Ansible's own ssh arguments, with known hosts of the test's own, learnt at first sight.
            "ANSIBLE_SSH_ARGS=-C -o ControlMaster=auto -o ControlPersist=60s -o UserKnownHostsFile=" + folder_ +
                "/known_hosts -o StrictHostKeyChecking=accept-new",
            "ANSIBLE_COLLECTIONS_PATH=" + Collections(),
            // The driver's own callback: 2.19's core has no JSON one of its own.
            "ANSIBLE_CALLBACK_PLUGINS=" FLEET_CALLBACKS, "ANSIBLE_STDOUT_CALLBACK=fleet_json", "ANSIBLE_NOCOLOR=1",
            "ANSIBLE_RETRY_FILES_ENABLED=0", "ANSIBLE_FORKS=" + std::to_string(hosts_.size())};
}

PlayRun Fleet::Play(const std::string& playbook, const std::vector<std::string>& arguments,
                    std::chrono::seconds timeout) {
    std::vector<std::string> argv = Environment();
    argv.insert(argv.end(), {kAnsiblePlaybook, "-i", inventory_,
                             playbook[0] == '/' ? playbook : std::string(FLEET_PLAYBOOKS) + "/" + playbook});
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    PlayRun run;
    run.command = RunCommand(argv, "", timeout, ErrorStream::Apart);
    if (auto json = ParseJson(run.command.output)) {
        run.json = *json;
        run.parsed = true;
    }
    return run;
}

void Fleet::EndSharedConnections() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder_ + "/cp", ec)) {
        RunCommand({"ssh", "-F", "/dev/null", "-o", "ControlPath=" + entry.path().string(), "-O", "exit", "shared"}, "",
                   10s);
    }
}

CommandResult Fleet::Ssh(int index, const std::string& command, const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"ssh",
                                     "-F",
                                     "/dev/null",
                                     "-i",
                                     key_,
                                     "-o",
                                     "BatchMode=yes",
                                     "-o",
                                     "UserKnownHostsFile=" + folder_ + "/known_hosts",
                                     "-o",
                                     "StrictHostKeyChecking=accept-new",
                                     "-o",
                                     "LogLevel=ERROR",
                                     "-o",
                                     "ConnectTimeout=10"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"root@" + FleetAddress(index), "--", command});
    return RunCommand(argv, "", 60s, ErrorStream::Apart);
}

}  // namespace vorntest
