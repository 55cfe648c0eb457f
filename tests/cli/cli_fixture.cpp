// SPDX-License-Identifier: MIT
#include "cli_fixture.h"

#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "checks.h"

namespace vorntest {

// Runs vornsshctl for the command line's tests and checks what comes back. A run keeps standard
// output and standard error apart; the resulting CommandResult then goes to an expectation for
// success or failure, or through the JSON parser, whose result the tests read by member. The
// fixtures prepare the sandbox before each test: they secure the stock sshd_config first, let
// their base class set up, then remove what an earlier try left behind. The stock text is read
// once per program and shared, so the first reading must come before anything changes the file.
CommandResult Ctl(const std::vector<std::string>& args, const std::string& input, std::chrono::milliseconds timeout) {
    std::vector<std::string> argv = {VORNSSHCTL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, input, timeout, ErrorStream::Apart);
}

void ExpectSuccess(const CommandResult& run) {
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.errors, "");
}

void ExpectOneErrorLine(const CommandResult& run, int status, const std::string& pattern) {
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, status) << run.output << run.errors;
    EXPECT_EQ(run.output, "");
    // Needed before the next check: for empty text, find gives npos and size() - 1 wraps round to
    // the same value, so the two would be equal.
    ASSERT_FALSE(run.errors.empty());
    // The first newline must also be the last character, which means exactly one complete line:
    // "a\n" gives 1 and 1, but "a\nb\n" gives 1 and 3.
    EXPECT_EQ(run.errors.find('\n'), run.errors.size() - 1) << run.errors;
    const std::string line = run.errors.substr(0, run.errors.size() - 1);
    EXPECT_TRUE(std::regex_match(line, std::regex("vornsshctl[^\n]*: " + pattern))) << line << "\npattern: " << pattern;
}

void ExpectErrorLines(const CommandResult& run, int status, const std::vector<std::string>& patterns) {
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, status) << run.output << run.errors;
    EXPECT_EQ(run.output, "");
    if (!run.errors.empty()) {
        EXPECT_EQ(run.errors.back(), '\n') << "no line end: " << run.errors;
    }
    const std::vector<std::string> lines = Split(run.errors, '\n');
    // Stops on a different count, so that the loop below never reads past the end of patterns.
    ASSERT_EQ(lines.size(), patterns.size()) << run.errors;
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i]))) << lines[i] << "\npattern: " << patterns[i];
    }
}

std::string LoggedLine(const std::string& unit, const std::string& body) {
    // The brackets round the process number are escaped, while unit and body go in as they are and
    // may hold expressions of their own.
    return "vornsshctl\\[[0-9]+\\]: " + unit + ":[0-9]+ " + body;
}

CommandResult CtlAsNobody(const std::vector<std::string>& args) {
    // Groups are dropped along with the user, or the tool would keep root's group rights. The "--"
    // ends setpriv's own options, so those in args reach vornsshctl.
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     "--",      VORNSSHCTL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, "", std::chrono::seconds(60), ErrorStream::Apart);
}

std::string Complete(const std::string& words) {
    const std::string program = VORNSSHCTL_PATH;
    const std::string folder = program.substr(0, program.rfind('/'));
    // The words are pasted into a bash array, so bash handles their quotes and '' becomes an empty
    // last word. COMP_CWORD points at the last word: "vornsshctl conf set ''" has four, which
    // gives 3. The program's folder leads PATH, so that the name vornsshctl finds the build under
    // test.
    const CommandResult run =
        RunCommand({"/bin/bash", "-c",
                    "PATH=" + folder + ":$PATH; . " VORNSSHCTL_COMPLETION "; COMP_WORDS=(" + words +
                        "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _vornsshctl; echo \"${COMPREPLY[*]}\""});
    return run.output.empty() ? run.output : run.output.substr(0, run.output.size() - 1);
}

JsonValue ParsedOutput(const CommandResult& run) {
    const std::optional<JsonValue> parsed = ParseJson(run.output);
    EXPECT_TRUE(parsed.has_value()) << "not JSON: " << run.output;
    // ASSERT cannot be used in a function that returns a value, so output that does not parse is
    // recorded as a failure and an empty value is returned; the caller's checks still run.
    const JsonValue value = parsed.value_or(JsonValue {});
    EXPECT_EQ(value.kind, JsonValue::Kind::Object) << run.output;
    EXPECT_FALSE(value.Names().empty()) << run.output;
    if (!value.Names().empty()) {
        EXPECT_EQ(value.Names().front(), "version") << run.output;
        EXPECT_EQ(value["version"].number, 1) << run.output;
    }
    return value;
}

std::string JoinedNames(const JsonValue& array) {
    EXPECT_EQ(array.kind, JsonValue::Kind::Array);
    std::string joined;
    for (const JsonValue& item : array.items) {
        EXPECT_EQ(item.kind, JsonValue::Kind::String);
        // The comma goes in front of a name once there is text before it: two names give "a,b", an
        // empty array gives "".
        joined += (joined.empty() ? "" : ",") + item.text;
    }
    return joined;
}

void ExpectJsonFailure(const CommandResult& run, int status, const std::string& pattern) {
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, status) << run.output << run.errors;
    ASSERT_FALSE(run.errors.empty());
    EXPECT_EQ(run.errors.find('\n'), run.errors.size() - 1) << run.errors;
    const std::string line = run.errors.substr(0, run.errors.size() - 1);
    EXPECT_TRUE(std::regex_match(line, std::regex("vornsshctl[^\n]*: " + pattern))) << line << "\npattern: " << pattern;
    const JsonValue document = ParsedOutput(run);
    EXPECT_EQ(document.Names(), (std::vector<std::string> {"version", "error"}));
    const JsonValue& error = document["error"];
    EXPECT_EQ(error.Names(), (std::vector<std::string> {"command", "usage", "status", "message", "line"}));
    EXPECT_EQ(error["status"].number, status);
    // Status 2 is the one that marks a usage error; any other failure must have usage false.
    EXPECT_EQ(error["usage"].boolean, status == 2);
    EXPECT_EQ(error["line"].text, line);
    EXPECT_NE(line.find(error["message"].text), std::string::npos) << error["message"].text;
}

// Remembers whether the mount worked, so that the destructor takes away only its own; a test can
// ask hidden() before it relies on the client being gone.
WithoutTheClient::WithoutTheClient() { hidden_ = mount("/dev/null", "/usr/bin/ssh", nullptr, MS_BIND, nullptr) == 0; }
WithoutTheClient::~WithoutTheClient() {
    if (hidden_) umount("/usr/bin/ssh");
}

void ExpectNoTryLeftovers() {
    EXPECT_FALSE(PathExists("/run/vornsshctl/confirm.sock"));
    for (const char* name : {"try", "sshd_config.before", "sshd_config.tried"}) {
        EXPECT_FALSE(PathExists(std::string(kTryFolder) + "/" + name)) << name;
    }
    EXPECT_FALSE(PathExists(kTryNotice));
    // Six letters or digits after the dot, as mkstemp makes them. The folder sshd_config.d has one
    // character there and does not match.
    const std::regex temporary("sshd_config\\.[A-Za-z0-9]{6}");
    for (const auto& entry : std::filesystem::directory_iterator("/etc/ssh")) {
        EXPECT_FALSE(std::regex_match(entry.path().filename().string(), temporary)) << entry.path();
    }
}

const std::string& StockSshdConfig() {
    // A static local is filled at the first call alone; later calls return that text even after a
    // test has rewritten the file.
    static const std::string stock = ReadFile("/etc/ssh/sshd_config");
    return stock;
}

// The tool's own state as a fresh system has none: a test that leaves a try's copy on purpose
// (a put-back refused) must not meet the next test of the same program in its sandbox.
namespace {
void RemoveToolState() {
    // Errors are ignored because on a fresh sandbox there is usually nothing to remove.
    std::error_code ignored;
    std::filesystem::remove_all("/run/vornsshctl", ignored);
    std::filesystem::remove_all(kTryFolder, ignored);
    std::filesystem::remove(kTryNotice, ignored);
}
}  // namespace

void CliTest::SetUp() {
    // Called before the base's SetUp so that the first reading precedes any change; at the end the
    // text is written back, which undoes an earlier test's edits.
    const std::string& stock = StockSshdConfig();
    LibraryTest::SetUp();
    RemoveToolState();
    // No bus at all: the sandbox's /run has none, and no address may lead elsewhere.
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    WriteFile("/etc/ssh/sshd_config", stock);
}

void CliDaemonTest::SetUp() {
    const std::string& stock = StockSshdConfig();
    ServiceTest::SetUp();
    // A skip in the base returns only from the base's SetUp. Without this line the code below
    // would go on to use manager_ in a test that is already skipped.
    if (IsSkipped()) return;
    RemoveToolState();
    manager_->WriteUnit(kDaemonUnit, SystemConfigSshdUnitFile(stock));
    // The manager's own services (a try's revert that it runs) find it where a real system has
    // it: its bus at the system bus's address, in the sandbox's /run.
    std::error_code ec;
    std::filesystem::create_directories("/run/dbus", ec);
    // create_symlink does not replace an existing name, so the link to an earlier test's manager
    // has to go first.
    std::filesystem::remove("/run/dbus/system_bus_socket", ec);
    std::filesystem::create_symlink(manager_->RuntimeFolder() + "/bus", "/run/dbus/system_bus_socket", ec);
    // One check is enough for the three steps: without the folder, or with the old link still
    // there, creating the symlink fails as well.
    ASSERT_FALSE(ec) << ec.message();
}

}  // namespace vorntest

namespace vorntest {

std::vector<JobEnd> CliDaemonTest::DaemonJobEnds() {
    std::vector<JobEnd> ends;
    // Ends of other units come out of the same call and are dropped here.
    for (const JobEnd& end : manager_->TakeJobEnds()) {
        if (end.unit == kDaemonUnit) ends.push_back(end);
    }
    return ends;
}

}  // namespace vorntest
