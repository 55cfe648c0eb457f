// SPDX-License-Identifier: MIT
// What the wrapper takes from the bus and from its environment: job ends only from the manager
// itself, against a forger on the manager's bus, and only plain Unix socket addresses.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "processes.h"
#include "service_fixture.h"
#include "vorn/unique_fd.h"
#include "vornssh.h"
#include "vornsystemd.h"

namespace vorntest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kManagerName[] = "org.freedesktop.systemd1";
constexpr char kManagerPath[] = "/org/freedesktop/systemd1";
constexpr char kManagerInterface[] = "org.freedesktop.systemd1.Manager";
constexpr char kJobPathPrefix[] = "/org/freedesktop/systemd1/job/";
constexpr int kAheadJobs = 16;

// What the forger reports through its pipe, one byte per event.
constexpr char kReady = 'R';
constexpr char kForgedAfterJobNew = 'J';  // a forged end sent for a job the manager announced
constexpr char kForgedAhead = 'A';        // a job the manager announced had been forged ahead
constexpr char kBeforeTheReply = 'B';     // forged ends reached a caller before its job's reply
constexpr char kAfterTheReply = 'L';      // the manager had answered before the forger held it
constexpr char kSawAddMatch = 'M';        // the monitor saw a caller's AddMatch for job ends

enum class Forgery {
    // Watches the manager's broadcast JobNew and answers each job of the unit at once, as
    // any local user can on the system bus.
    AfterJobNew,
    // Sends forged ends for the next job numbers to a caller as soon as it watches for job
    // ends (seen by a bus monitor: its AddMatch), before its job is even queued. The manager
    // is held (SIGSTOP) meanwhile, so that the forged ends reach the caller before the
    // manager's answer to its job call does, as they may from a loaded manager.
    AheadOfTheJob,
};

// A process on the manager's bus, with connections of its own, that sends other connections
// unicast JobRemoved signals with the result "done". (The test's bus lets only root connect,
// so the forger runs as root; the wrapper's check is on the client side and does not depend on
// who sent the signal.)
class JobForger {
public:
    JobForger(const std::string& address, const std::string& unit, Forgery how, uint32_t lastJob, pid_t manager)
        : manager_(manager) {
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            close(report[0]);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            _exit(Run(address, unit, how, lastJob, manager, report[1]));
        }
        close(report[1]);
        report_.reset(report[0]);
        if (!AwaitReport(kReady)) throw std::runtime_error("the forger did not get onto the bus");
    }
    JobForger(const JobForger&) = delete;
    JobForger& operator=(const JobForger&) = delete;
    ~JobForger() {
        kill(pid_, SIGKILL);
        int status = 0;
        ReapWithin(pid_, Clock::now() + 10s, &status);
        // Never leaves the manager held, however the forger ended.
        kill(manager_, SIGCONT);
    }

    // Whether the forger reported that event (now or earlier), waiting up to 10 s.
    bool AwaitReport(char event) { return AwaitAny(std::string(1, event)) == event; }
    // The first of those events it reported, waiting up to 10 s; 0 for none.
    char AwaitAny(const std::string& events) {
        const auto deadline = Clock::now() + 10s;
        for (;;) {
            for (const char event : events) {
                if (seen_.count(event) != 0) return event;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return 0;
            pollfd readable {report_.get(), POLLIN, 0};
            if (poll(&readable, 1, static_cast<int>(left)) <= 0) continue;
            char byte = 0;
            if (read(report_.get(), &byte, 1) != 1) return 0;
            seen_.insert(byte);
        }
    }

    // What it reported so far, for a failure's message.
    std::string Seen() const { return std::string(seen_.begin(), seen_.end()); }

private:
    struct State {
        std::string unit;
        Forgery how = Forgery::AfterJobNew;
        uint32_t lastJob = 0;
        pid_t manager = -1;
        int report = -1;
        sd_bus* bus = nullptr;  // the connection that forges
        std::string self, watcher, managerName;
        std::set<uint32_t> forgedAhead;
        std::string held;  // the caller forged ahead to while the manager is held
        Clock::time_point heldUntil;
        bool answered = false;  // the manager answered the held caller meanwhile
    };

    static void Report(const State& state, char event) {
        if (write(state.report, &event, 1) != 1) _exit(3);
    }

    static bool SendEnd(sd_bus* bus, const char* destination, uint32_t id, const std::string& path,
                        const std::string& unit) {
        sd_bus_message* raw = nullptr;
        int r = sd_bus_message_new_signal(bus, &raw, kManagerPath, kManagerInterface, "JobRemoved");
        if (r >= 0) r = sd_bus_message_set_destination(raw, destination);
        if (r >= 0) r = sd_bus_message_append(raw, "uoss", id, path.c_str(), unit.c_str(), "done");
        if (r >= 0) r = sd_bus_send(bus, raw, nullptr);
        sd_bus_message_unref(raw);
        return r >= 0;
    }

    // Every connection but the forger's own two and the manager's.
    static std::vector<std::string> Others(const State& state) {
        std::vector<std::string> others;
        char** names = nullptr;
        if (sd_bus_list_names(state.bus, &names, nullptr) < 0) return others;
        for (char** name = names; *name != nullptr; ++name) {
            if ((*name)[0] == ':' && state.self != *name && state.watcher != *name && state.managerName != *name) {
                others.emplace_back(*name);
            }
            std::free(*name);
        }
        std::free(names);
        return others;
    }

    static int OnJobNew(sd_bus_message* signal, void* userdata, sd_bus_error*) {
        auto& state = *static_cast<State*>(userdata);
        uint32_t id = 0;
        const char *path = nullptr, *unit = nullptr;
        if (sd_bus_message_read(signal, "uos", &id, &path, &unit) < 0 || state.unit != unit) return 0;
        if (state.how == Forgery::AheadOfTheJob) {
            if (state.forgedAhead.count(id) != 0) Report(state, kForgedAhead);
            return 0;
        }
        bool forged = false;
        for (const std::string& other : Others(state))
            forged = SendEnd(state.bus, other.c_str(), id, path, unit) || forged;
        sd_bus_flush(state.bus);
        if (forged) Report(state, kForgedAfterJobNew);
        return 0;
    }

    // What the monitor sees: callers' AddMatch calls and every answer.
    static int OnMonitored(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto& state = *static_cast<State*>(userdata);
        const char* sender = sd_bus_message_get_sender(message);
        const char* destination = sd_bus_message_get_destination(message);
        if (sender == nullptr || destination == nullptr) return 1;
        if (!state.held.empty()) {
            if (state.managerName == sender && state.held == destination) state.answered = true;
            return 1;
        }
        const char* rule = nullptr;
        if (!sd_bus_message_is_method_call(message, "org.freedesktop.DBus", "AddMatch") || state.self == sender ||
            sd_bus_message_read(message, "s", &rule) < 0 || std::strstr(rule, "member='JobRemoved'") == nullptr) {
            return 1;
        }
        Report(state, kSawAddMatch);
        kill(state.manager, SIGSTOP);
        for (uint32_t id = state.lastJob + 1; id <= state.lastJob + kAheadJobs; ++id) {
            if (SendEnd(state.bus, sender, id, kJobPathPrefix + std::to_string(id), state.unit)) {
                state.forgedAhead.insert(id);
            }
        }
        sd_bus_flush(state.bus);
        state.held = sender;
        state.heldUntil = Clock::now() + 100ms;
        state.answered = false;
        return 1;
    }

    static sd_bus* Connect(const std::string& address, bool monitor) {
        sd_bus* bus = nullptr;
        int r = sd_bus_new(&bus);
        if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
        if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0 && monitor) r = sd_bus_set_monitor(bus, 1);
        if (r >= 0) r = sd_bus_start(bus);
        return r >= 0 ? bus : nullptr;
    }

    static int Run(const std::string& address, const std::string& unit, Forgery how, uint32_t lastJob, pid_t manager,
                   int report) {
        // Wakes first when the bus has something for it: the hold should come before the
        // manager's answer. (Refused in some containers; the test then may need its retries.)
        const sched_param realtime {1};
        sched_setscheduler(0, SCHED_FIFO, &realtime);
        State state;
        state.unit = unit;
        state.how = how;
        state.lastJob = lastJob;
        state.manager = manager;
        state.report = report;
        state.bus = Connect(address, false);
        sd_bus* watcher = Connect(address, true);
        const char *self = nullptr, *watcherName = nullptr, *managerName = nullptr;
        sd_bus_message* owner = nullptr;
        if (state.bus == nullptr || watcher == nullptr || sd_bus_get_unique_name(state.bus, &self) < 0 ||
            sd_bus_get_unique_name(watcher, &watcherName) < 0 ||
            sd_bus_call_method(state.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetNameOwner", nullptr, &owner, "s", kManagerName) < 0 ||
            sd_bus_message_read(owner, "s", &managerName) < 0) {
            return 10;
        }
        state.self = self;
        state.watcher = watcherName;
        state.managerName = managerName;
        // Without a subscriber the manager announces no jobs.
        if (sd_bus_call_method(state.bus, kManagerName, kManagerPath, kManagerInterface, "Subscribe", nullptr, nullptr,
                               "") < 0 ||
            sd_bus_match_signal(state.bus, nullptr, kManagerName, kManagerPath, kManagerInterface, "JobNew", OnJobNew,
                                &state) < 0) {
            return 11;
        }
        if (how == Forgery::AheadOfTheJob &&
            (sd_bus_add_filter(watcher, nullptr, OnMonitored, &state) < 0 ||
             sd_bus_call_method(watcher, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus.Monitoring", "BecomeMonitor", nullptr, nullptr, "asu", 2,
                                "type='method_call',interface='org.freedesktop.DBus',member='AddMatch'",
                                "type='method_return'", 0u) < 0)) {
            return 12;
        }
        Report(state, kReady);
        const auto deadline = Clock::now() + 60s;
        while (Clock::now() < deadline) {
            const int forging = sd_bus_process(state.bus, nullptr);
            const int watching = sd_bus_process(watcher, nullptr);
            if (forging < 0 || watching < 0) return 13;
            if (!state.held.empty() && Clock::now() >= state.heldUntil) {
                kill(state.manager, SIGCONT);
                Report(state, state.answered ? kAfterTheReply : kBeforeTheReply);
                state.held.clear();
            }
            if (forging > 0 || watching > 0) continue;
            pollfd fds[] = {{sd_bus_get_fd(state.bus), static_cast<short>(sd_bus_get_events(state.bus)), 0},
                            {sd_bus_get_fd(watcher), static_cast<short>(sd_bus_get_events(watcher)), 0}};
            poll(fds, 2, 10);
        }
        return 0;
    }

    pid_t pid_ = -1;
    pid_t manager_ = -1;
    vorn::UniqueFd report_;
    std::set<char> seen_;
};

constexpr char kSlowUnit[] = "slow.service";

// A start that fails after two seconds, and a stop that takes two.
std::string FailingStartUnit() {
    return std::string(kUnitHead) +
           "[Service]\nExecStartPre=/bin/sleep 2\nExecStartPre=/bin/false\nExecStart=/bin/sleep infinity\n" + kInstall;
}
std::string SlowStopUnit() {
    return std::string(kUnitHead) + "[Service]\nExecStart=/bin/sleep infinity\nExecStop=/bin/sleep 2\n" + kInstall;
}

class BusTrustTest : public ServiceTest {
public:
    // The number of the manager's last job: a stop of the unit, which is inactive, so that the
    // forger ahead knows which numbers come next.
    uint32_t LastJob(const std::string& unit) {
        const std::string job = manager_->QueueJob("StopUnit", unit);
        const auto deadline = Clock::now() + 10s;
        while (manager_->TakeJobEnds().empty() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
        return static_cast<uint32_t>(std::stoul(job.substr(std::strlen(kJobPathPrefix))));
    }
    std::unique_ptr<JobForger> Forger(const std::string& unit, Forgery how, uint32_t lastJob) {
        return std::make_unique<JobForger>(manager_->BusAddress(), unit, how, lastJob, manager_->Pid());
    }

public:
    struct ForgedCase {
        const char* what;
        const char* unit;
        // Sets the unit up; returns the number of the manager's last job before the call.
        std::function<uint32_t(BusTrustTest&)> setUp;
        // The call, and what must hold once it returned.
        std::function<void(BusTrustTest&)> callAndCheck;
    };

    // Each case against each forgery, with a forger of its own. Ahead of the job, the manager
    // may still answer before the forger holds it on a loaded machine: the case then runs
    // again, up to three times, until the forged ends came first.
    void RunForged(const ForgedCase& c) {
        SCOPED_TRACE(c.what);
        for (const auto& forgery : kForgeries) {
            SCOPED_TRACE(forgery.what);
            for (int attempt = 1;; ++attempt) {
                const uint32_t lastJob = c.setUp(*this);
                const auto forger = Forger(c.unit, forgery.how, lastJob);
                c.callAndCheck(*this);
                if (forgery.how == Forgery::AfterJobNew) {
                    EXPECT_TRUE(forger->AwaitReport(kForgedAfterJobNew)) << forger->Seen();
                    break;
                }
                const char outcome = forger->AwaitAny({kBeforeTheReply, kAfterTheReply});
                if (outcome == kAfterTheReply && attempt < 3) continue;
                EXPECT_EQ(outcome, kBeforeTheReply) << forger->Seen();
                // The real job's number was among those forged ahead.
                EXPECT_TRUE(forger->AwaitReport(kForgedAhead)) << forger->Seen();
                break;
            }
        }
    }

private:
    static constexpr struct {
        const char* what;
        Forgery how;
    } kForgeries[] = {{"forged after the manager's JobNew", Forgery::AfterJobNew},
                      {"forged ahead of the job", Forgery::AheadOfTheJob}};
};

TEST_F(BusTrustTest, AForgedJobEndIsNotTheJobsEnd) {
    RunForged({"a start that fails", kSlowUnit,
               [](BusTrustTest& t) {
                   t.manager_->WriteUnit(kSlowUnit, FailingStartUnit());
                   return t.LastJob(kSlowUnit);
               },
               [](BusTrustTest& t) {
                   EXPECT_FALSE(VORNCSystemdStart(kSlowUnit));
                   // The real end came before the call returned: the manager announced it already.
                   EXPECT_EQ(t.State(kSlowUnit), "failed");
                   EXPECT_EQ(t.manager_->TakeJobEnds(), (std::vector<JobEnd> {{kSlowUnit, "failed"}}));
                   ExpectLog({{kError, "systemd_job.cpp",
                               "StartUnit slow\\.service: job /org/freedesktop/systemd1/job/[0-9]+ ended with result "
                               "\"failed\""}});
               }});
    RunForged({"a stop that takes its time", kSlowUnit,
               [](BusTrustTest& t) {
                   t.manager_->WriteUnit(kSlowUnit, SlowStopUnit());
                   const uint32_t lastJob = t.LastJob(kSlowUnit);
                   t.StartDirectly(kSlowUnit);
                   return lastJob + 1;
               },
               [](BusTrustTest& t) {
                   EXPECT_TRUE(VORNCSystemdStop(kSlowUnit));
                   EXPECT_EQ(t.State(kSlowUnit), "inactive");
                   EXPECT_EQ(t.manager_->TakeJobEnds(), (std::vector<JobEnd> {{kSlowUnit, "done"}}));
                   ExpectLog({});
               }});
}

// The daemon control decides on the job's result: the links must be what the real job left.
TEST_F(BusTrustTest, TheDaemonControlActsOnTheRealEnd) {
    RunForged({"a start that fails is not enabled", kDaemonUnit,
               [](BusTrustTest& t) {
                   ResetLibraryFiles();
                   WriteFile(kReference, "sftpd=\"bob\"\n");
                   t.manager_->WriteUnit(kDaemonUnit, FailingStartUnit());
                   return t.LastJob(kDaemonUnit);
               },
               [](BusTrustTest& t) {
                   EXPECT_EQ(VORNServiceSSHSSHDStart(), -1);
                   EXPECT_EQ(t.State(), "failed");
                   EXPECT_FALSE(t.Linked());
                   EXPECT_EQ(t.manager_->Property(kDaemonUnit, "UnitFileState"), "disabled");
                   EXPECT_EQ(t.manager_->TakeJobEnds(), (std::vector<JobEnd> {{kDaemonUnit, "failed"}}));
                   ExpectLog({{kError, "systemd_job.cpp",
                               "StartUnit sshd\\.service: job /org/freedesktop/systemd1/job/[0-9]+ ended with result "
                               "\"failed\""}});
               }});
    RunForged({"a stop disables only after the real stop", kDaemonUnit,
               [](BusTrustTest& t) {
                   ResetLibraryFiles();
                   WriteFile(kReference, "");
                   t.manager_->WriteUnit(kDaemonUnit, SlowStopUnit());
                   const uint32_t lastJob = t.LastJob(kDaemonUnit);
                   t.StartDirectly(kDaemonUnit, true);
                   EXPECT_TRUE(t.Linked());
                   return lastJob + 1;
               },
               [](BusTrustTest& t) {
                   EXPECT_EQ(VORNServiceSSHSSHDStop(), 0);
                   EXPECT_EQ(t.State(), "inactive");
                   EXPECT_FALSE(t.Linked());
                   EXPECT_EQ(t.manager_->TakeJobEnds(), (std::vector<JobEnd> {{kDaemonUnit, "done"}}));
                   ExpectLog({});
               }});
}

// The seven operations, each as "no answer" (true) or an answer (false).
const struct {
    const char* name;
    bool (*noAnswer)(const char*);
} kOperations[] = {
    {"GetUnitState", [](const char* u) { return VORNCSystemdActiveStatusGet(u) == VORNCSYSTEMD_STATE_NO_ANSWER; }},
    {"StartUnit", [](const char* u) { return !VORNCSystemdStart(u); }},
    {"StopUnit", [](const char* u) { return !VORNCSystemdStop(u); }},
    {"RestartUnit", [](const char* u) { return !VORNCSystemdRestart(u); }},
    {"TryRestartUnit", [](const char* u) { return !VORNCSystemdTryRestart(u); }},
    {"EnableUnitFiles", [](const char* u) { return !VORNCSystemdEnable(u); }},
    {"DisableUnitFiles", [](const char* u) { return !VORNCSystemdDisable(u); }},
};

std::string RegexQuoted(const std::string& text) {
    std::string quoted;
    for (const char c : text) {
        if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) quoted += '\\';
        quoted += c;
    }
    return quoted;
}

// A TCP listener on the loopback device of the test's own network namespace: whether anyone
// connected to it.
class TcpListener {
public:
    TcpListener() : socket_(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (!socket_ || bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            listen(socket_.get(), 16) != 0 ||
            getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("cannot listen on the loopback device");
        }
        port_ = ntohs(address.sin_port);
    }
    int Port() const { return port_; }
    bool Connected() const {
        const vorn::UniqueFd accepted(accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return static_cast<bool>(accepted);
    }

private:
    vorn::UniqueFd socket_;
    int port_ = 0;
};

constexpr char kUnit[] = "worker.service";
constexpr auto kRefusedWithin = 1s;

// The body of a child in which starting a process is fatal: every operation refused, each
// within a second. 0, or 20 + the operation that answered, 40 + the one that took longer.
int RefuseEveryOperation() {
    for (size_t i = 0; i < std::size(kOperations); ++i) {
        const auto start = Clock::now();
        if (!kOperations[i].noAnswer(kUnit)) return 20 + static_cast<int>(i);
        if (Clock::now() - start >= kRefusedWithin) return 40 + static_cast<int>(i);
    }
    return 0;
}

TEST_F(BusTrustTest, OnlyPlainUnixSocketAddressesAreUsed) {
    const TcpListener listener;
    const std::string port = std::to_string(listener.Port());
    const std::string bus = manager_->BusAddress();
    const std::string refused[] = {
        "x-machine-unix:pid=" + std::to_string(getpid()),
        "x-machine-unix:machine=.host",
        "tcp:host=127.0.0.1,port=" + port,
        "tcp:host=bus.invalid,port=" + port,
        "nonce-tcp:host=127.0.0.1,port=" + port + ",noncefile=/run/vorntest/nonce",
        "unix:runtime=yes",
        "unix:tmpdir=/tmp",
        "unix:dir=/tmp",
        "launchd:env=DBUS_LAUNCHD_SESSION_BUS_SOCKET",
        "autolaunch:",
        "systemd:",
        bus + ",uid=0",
        "UNIX:" + bus.substr(5),
        "unix:path",
        "unix:",
        ";",
        // A plain first choice does not let a second one through.
        bus + ";tcp:host=127.0.0.1,port=" + port,
        bus + ";x-machine-unix:pid=1",
    };
    manager_->WriteUnit(kUnit, SleepUnit());
    for (const std::string& address : refused) {
        SCOPED_TRACE(address);
        const SystemBusAddress planted(address);

        EXPECT_EQ(RunWithoutStartingProcesses(RefuseEveryOperation), 0) << "128 + 31: a process was started";

        std::vector<ExpectedLine> lines;
        for (const auto& operation : kOperations) {
            lines.push_back({kError, "systemd_bus.cpp",
                             std::string(operation.name) + " worker\\.service: refusing the system bus address \"" +
                                 RegexQuoted(address) +
                                 "\": only unix:path= and unix:abstract= addresses are accepted"});
        }
        ExpectLog(lines);
        EXPECT_FALSE(listener.Connected());
    }
    EXPECT_EQ(State(kUnit), "inactive");
    EXPECT_FALSE(Linked(kUnit));
    EXPECT_EQ(manager_->TakeJobEnds(), std::vector<JobEnd> {});
}

TEST_F(BusTrustTest, PlainUnixSocketAddressesStillWork) {
    sd_bus* raw = nullptr;
    sd_id128_t id {};
    ASSERT_GE(sd_bus_new(&raw), 0);
    const std::unique_ptr<sd_bus, decltype(&sd_bus_close_unref)> probe(raw, &sd_bus_close_unref);
    ASSERT_GE(sd_bus_set_address(raw, manager_->BusAddress().c_str()), 0);
    ASSERT_GE(sd_bus_set_bus_client(raw, 1), 0);
    ASSERT_GE(sd_bus_start(raw), 0);
    ASSERT_GE(sd_bus_get_bus_id(raw, &id), 0);
    char guid[SD_ID128_STRING_MAX];
    sd_id128_to_string(id, guid);

    const std::string bus = manager_->BusAddress();
    manager_->WriteUnit(kUnit, SleepUnit());
    const std::string working[] = {
        bus,
        bus + ",guid=" + guid,
        "unix:guid=" + std::string(guid) + "," + bus.substr(5),
        "unix:path=/run/vorntest/no-bus;" + bus,
        "unix:abstract=vorntest-no-bus;" + bus,
        ";" + bus + ";",
    };
    for (const std::string& address : working) {
        SCOPED_TRACE(address);
        const SystemBusAddress plain(address);
        EXPECT_EQ(VORNCSystemdActiveStatusGet(kUnit), VORNCSYSTEMD_STATE_INACTIVE);
        ExpectLog({});
    }
    // Reached, and refused by the socket alone.
    const SystemBusAddress abstract("unix:abstract=vorntest-no-bus");
    EXPECT_EQ(VORNCSystemdActiveStatusGet(kUnit), VORNCSYSTEMD_STATE_NO_ANSWER);
    ExpectLog({{kError, "systemd_bus.cpp",
                "GetUnitState worker\\.service: cannot connect to the system bus at \"unix:abstract=vorntest-no-bus\": "
                "Connection refused"}});
}

}  // namespace
}  // namespace vorntest
