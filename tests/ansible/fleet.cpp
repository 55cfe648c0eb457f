// SPDX-License-Identifier: MIT
#include "fleet.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "sandbox.h"
#include "vorn/unique_fd.h"

namespace vorntest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs sandboxed host processes and drives Ansible and ssh against them. Fleet's constructor
// obtains the installed collection, makes a folder and a key, starts the hosts, awaits each one
// and writes the inventory; Play and Ssh then build their command lines from those files.
// FleetHost talks to its child over two pipes, a line per request and a line per answer, so
// AwaitReady must take the unasked first line before other requests are sent. Failed set-up steps
// throw through Throw, while a playbook's or a login's exit status is handed back to the caller.
[[noreturn]] void Throw(const std::string& what) { throw std::runtime_error("fleet: " + what); }

// mkdtemp writes the chosen name over the pattern's final XXXXXX, hence the copy; the pattern must
// end in those six characters.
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

// Milliseconds left for poll, never below 0: a negative timeout would make poll wait without limit
// once the deadline has passed.
int Remaining(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Runs a command of the link's set-up; throws when it fails.
void Link(const std::vector<std::string>& argv) {
    const CommandResult done = RunCommand(argv);
    if (done.status != 0) Throw(argv[0] + " " + argv[1] + " " + argv[2] + ": " + done.output);
}

}  // namespace

std::string FleetMissing() {
    for (const char* program :
         {kAnsiblePlaybook, "/usr/bin/ansible-galaxy", "/usr/bin/ssh", "/usr/bin/ssh-keygen", "/usr/sbin/sshd",
          "/usr/bin/python3", "/lib/systemd/systemd", "/usr/bin/systemd-run", "/usr/sbin/ip", "/usr/bin/nsenter"}) {
        if (access(program, X_OK) != 0) return std::string(program) + " is missing (scripts/setup.sh installs it)";
    }
    if (!PathExists("/usr/lib/systemd/user/dbus.service")) return "dbus-user-session is missing";
    return "";
}

namespace {

// Every process of the test's PID namespace (those of the hosts' namespaces among them) with its
// arguments.
std::vector<std::pair<std::string, std::vector<std::string>>> Processes() {
    std::vector<std::pair<std::string, std::vector<std::string>>> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = vorntest::ReadFile(entry.path().string() + "/cmdline");
        std::vector<std::string> words;
        for (size_t at = 0; at < cmdline.size();) {
            const size_t end = cmdline.find('\0', at);
            words.push_back(cmdline.substr(at, end == std::string::npos ? std::string::npos : end - at));
            at = end == std::string::npos ? cmdline.size() : end + 1;
        }
        found.emplace_back(name, std::move(words));
    }
    return found;
}

// Every process of the test's PID namespace with its parent.
std::vector<std::pair<pid_t, pid_t>> ProcessParents() {
    std::vector<std::pair<pid_t, pid_t>> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // "pid (comm) state ppid ...": the name may hold blanks and parentheses, the last ")" ends it.
        const std::string stat = vorntest::ReadFile(entry.path().string() + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        if (rest >> state >> parent) found.emplace_back(std::stoi(name), parent);
    }
    return found;
}

}  // namespace

FleetHost::FleetHost(int index, const std::string& publicKey) : index_(index) {
    int in[2], out[2], unshared[2], linked[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(unshared, O_CLOEXEC) != 0 ||
        pipe2(linked, O_CLOEXEC) != 0)
        Throw("pipe");
    const std::string number = std::to_string(index);
    pid_ = fork();
    if (pid_ < 0) Throw("fork");
    if (pid_ == 0) {
        // A network of its own, whose link to the controller the parent makes before it goes on.
        char go = 0;
        if (unshare(CLONE_NEWNET) != 0 || write(unshared[1], "n", 1) != 1 || read(linked[0], &go, 1) != 1) _exit(126);
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        execl(FLEET_HOST_PATH, FLEET_HOST_PATH, number.c_str(), publicKey.c_str(), nullptr);
        _exit(127);
    }
    for (const int fd : {in[0], out[1], unshared[1], linked[0]}) close(fd);
    in_ = in[1];
    out_ = out[0];
    const vorn::UniqueFd unsharedRead(unshared[0]), linkedWrite(linked[1]);
    char done = 0;
    if (read(unsharedRead.get(), &done, 1) != 1) Throw(FleetHostName(index) + " could not make its network");
    const std::string pid = std::to_string(pid_), controller = "vc" + number;
    const std::string prefix = "10.251." + number + ".";
    Link({"ip", "link", "add", controller, "type", "veth", "peer", "name", "eth0", "netns", pid});
    Link({"ip", "addr", "add", prefix + "1/24", "dev", controller});
    Link({"ip", "link", "set", controller, "up"});
    Link({"nsenter", "--net=/proc/" + pid + "/ns/net", "sh", "-ec",
          "ip link set lo up; ip addr add " + FleetAddress(index) + "/24 dev eth0; ip link set eth0 up"});
    if (write(linkedWrite.get(), "l", 1) != 1) Throw(FleetHostName(index) + " did not wait for its network");
}

FleetHost::~FleetHost() {
    close(in_);  // the host's end of input: it stops its manager and exits
    close(out_);
    if (pid_ <= 0) return;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    int status = 0;
    // waitpid gives 0 while the child still runs; its pid, or -1 on an error, ends the loop.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);  // its sandbox's first process dies with it
            waitpid(pid_, &status, 0);
            break;
        }
        usleep(20'000);
    }
}

// The empty request sends nothing and only reads. A host that fails early makes Request return a
// text such as "the host ended", which becomes part of the exception.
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
        pollfd ready {out_, POLLIN, 0};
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
    // The qualifier selects the free function; a plain ReadFile would find this member. The path
    // must begin with a slash, as it is appended directly to "root".
    return vorntest::ReadFile("/proc/" + std::to_string(pid_) + "/root" + path);
}

uint32_t FleetHost::SshdMainPid() {
    const std::string answer = Request("mainpid");
    char* end = nullptr;
    const unsigned long pid = std::strtoul(answer.c_str(), &end, 10);
    // Rejects Request's failure texts: "the host ended" stops strtoul at its first letter. "0"
    // passes, and means that no daemon runs.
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

int FleetHost::LoginsSinceLastStart() const {
    const std::string log = ReadFile(kFleetSshdLog);
    const size_t start = log.rfind("Server listening on");
    if (start == std::string::npos) return 0;
    int count = 0;
    for (size_t at = log.find("Accepted publickey", start); at != std::string::npos;
         at = log.find("Accepted publickey", at + 1))
        ++count;
    return count;
}

std::vector<std::string> FleetHost::CgroupsOf(const std::vector<std::string>& words) const {
    std::vector<std::string> cgroups;
    std::error_code ec;
    const auto own = fs::read_symlink("/proc/" + std::to_string(pid_) + "/ns/net", ec);
    for (const auto& [pid, arguments] : Processes()) {
        if (fs::read_symlink("/proc/" + pid + "/ns/net", ec) != own) continue;
        bool all = true;
        for (const std::string& word : words)
            all = all && std::find(arguments.begin(), arguments.end(), word) != arguments.end();
        if (!all) continue;
        const std::string cgroup = vorntest::ReadFile("/proc/" + pid + "/cgroup");
        const size_t at = cgroup.find("0::");
        cgroups.push_back(at == std::string::npos ? cgroup : cgroup.substr(at + 3, cgroup.find('\n', at) - at - 3));
    }
    return cgroups;
}

std::vector<std::string> FleetHost::List(const std::string& folder) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/root" + folder, ec))
        names.push_back(entry.path().filename());
    return names;
}

void FleetHost::Expect(const std::string& request) {
    const std::string answer = Request(request);
    if (answer != "ok") Throw(FleetHostName(index_) + ": " + request + ": " + answer);
}

BackgroundPlay::BackgroundPlay(const std::vector<std::string>& argv, const std::string& folder)
    : out_(folder + "/play.out.XXXXXX"), err_(folder + "/play.err.XXXXXX") {
    const vorn::UniqueFd out(mkostemp(out_.data(), O_CLOEXEC)), err(mkostemp(err_.data(), O_CLOEXEC));
    if (!out || !err) Throw("cannot make the play's output files");
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) Throw("fork");
    if (pid_ == 0) {
        setpgid(0, 0);
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(null, STDIN_FILENO);
        dup2(out.get(), STDOUT_FILENO);
        dup2(err.get(), STDERR_FILENO);
        execvp(args[0], args.data());
        _exit(127);
    }
    setpgid(pid_, pid_);  // whichever of the two runs first
}

BackgroundPlay::~BackgroundPlay() {
    if (Running()) KillAll();
    unlink(out_.c_str());
    unlink(err_.c_str());
}

bool BackgroundPlay::Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return false;
}

void BackgroundPlay::KillAll() {
    if (pid_ <= 0) return;
    // Stopped processes start no others; a few rounds find those started meanwhile.
    std::set<pid_t> tree = {pid_};
    for (int round = 0; round < 3; ++round) {
        for (const auto& [pid, parent] : ProcessParents()) {
            if (tree.count(parent) != 0) tree.insert(pid);
        }
        kill(-pid_, SIGSTOP);
        for (const pid_t pid : tree) kill(pid, SIGSTOP);
    }
    kill(-pid_, SIGKILL);
    for (const pid_t pid : tree) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = 128 + SIGKILL;
    pid_ = -1;
}

PlayRun BackgroundPlay::Finish(std::chrono::seconds timeout) {
    PlayRun run;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            KillAll();
            run.command.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    run.command.status = status_;
    run.command.output = vorntest::ReadFile(out_);
    run.command.errors = vorntest::ReadFile(err_);
    if (auto json = ParseJson(run.command.output)) {
        run.json = *json;
        run.parsed = true;
    }
    return run;
}

// Walks plays, then tasks, then hosts. A host that ran the same task name in two plays therefore
// appears twice, in play order, and Result keeps the later one.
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
    // Naming an empty file in ANSIBLE_CONFIG stops Ansible from looking for the machine's or the
    // user's own configuration.
    WriteFile(folder_ + "/ansible.cfg", "");
    // A constructor that throws gets no destructor call, so the hosts and the folder are cleared
    // here before the exception goes on.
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

// Members are destroyed only after this body, so without the explicit clear the folder would
// vanish while the hosts still run.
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

std::vector<std::string> Fleet::PlayCommand(const std::string& playbook,
                                            const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv = Environment();
    argv.insert(argv.end(), {kAnsiblePlaybook, "-i", inventory_,
                             playbook[0] == '/' ? playbook : std::string(FLEET_PLAYBOOKS) + "/" + playbook});
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

std::string Fleet::PlaybookText(const std::string& name) {
    return vorntest::ReadFile(std::string(FLEET_PLAYBOOKS) + "/" + name);
}

std::unique_ptr<BackgroundPlay> Fleet::StartPlay(const std::string& playbook,
                                                 const std::vector<std::string>& arguments) {
    return std::make_unique<BackgroundPlay>(PlayCommand(playbook, arguments), folder_);
}

int Fleet::NewLoginsRunning(int index) const {
    int count = 0;
    for (const auto& [pid, words] : Processes()) {
        if (words.empty() || fs::path(words[0]).filename() != "ssh") continue;
        bool fresh = false, toHost = false;
        for (const std::string& word : words) {
            fresh = fresh || word == "ControlPath=none";
            toHost = toHost || word == FleetAddress(index);
        }
        if (fresh && toHost) ++count;
    }
    return count;
}

PlayRun Fleet::Play(const std::string& playbook, const std::vector<std::string>& arguments,
                    std::chrono::seconds timeout) {
    PlayRun run;
    run.command = RunCommand(PlayCommand(playbook, arguments), "", timeout, ErrorStream::Apart);
    if (auto json = ParseJson(run.command.output)) {
        run.json = *json;
        run.parsed = true;
    }
    return run;
}

// Each entry in the cp folder is taken as a control socket, and "-O exit" asks the master behind
// it to end. ControlPath picks the connection; "shared" only fills the host argument ssh requires.
// A folder that cannot be opened gives no entries.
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
