// SPDX-License-Identifier: MIT
// vornsshctl as an administrator runs it, for what needs no service manager: the registry, the
// sessions, the port, the settings, the daemon's check, and the conventions of every command.
#include <sys/mount.h>

#include <algorithm>
#include <regex>
#include <set>

#include "checks.h"
#include "cli_fixture.h"
#include "sshd_unit.h"

namespace vorntest {
namespace {

// The steps share one registry file, and each starts from what the step before left: two keys
// added, one value replaced and put back, then lists, lookups and a removal. Moving a step changes
// the file contents and the wording that later checks expect.
TEST_F(CliTest, RegistryCommands) {
    ExpectSuccess(Ctl({"register", "shell", "alice"}));
    const CommandResult second = Ctl({"register", "sftpd", "bob"});
    ExpectSuccess(second);
    // A key that was not there gets the short sentence. Registering it again below adds the value
    // it replaced, "(it had "bob")", so the two outputs tell a new entry from a changed one.
    EXPECT_EQ(second.output, "registered sftpd with the value \"bob\"\n");
    // The file holds one KEY="VALUE" line for each registration, in the order of registration and
    // not sorted: shell stands before sftpd.
    EXPECT_EQ(ReadFile(kReference), "shell=\"alice\"\nsftpd=\"bob\"\n");
    const CommandResult anew = Ctl({"register", "sftpd", "carol"});
    ExpectSuccess(anew);
    EXPECT_EQ(anew.output, "registered sftpd with the value \"carol\" (it had \"bob\")\n");
    // Puts bob back, because the list, the JSON and the last file check below all expect him. The
    // replaced line keeps its place, so sftpd is still listed second.
    ExpectSuccess(Ctl({"register", "sftpd", "bob"}));

    // The plain list has one line per client, key and value separated by a tab, without the quotes
    // the file puts round the value.
    const CommandResult list = Ctl({"list"});
    ExpectSuccess(list);
    EXPECT_EQ(list.output, "shell\talice\nsftpd\tbob\n");
    const JsonValue document = ParsedOutput(Ctl({"list", "--json"}));
    // The names are compared as a vector, so their order in the document counts as well as their
    // presence. A field added to the JSON must be added here too.
    EXPECT_EQ(document.Names(), (std::vector<std::string> {"version", "clients"}));
    const JsonValue& clients = document["clients"];
    // Kind and size are asserted, not just expected: the lines below index items 0 and 1, which
    // would read past the end of a shorter array.
    ASSERT_EQ(clients.kind, JsonValue::Kind::Array);
    ASSERT_EQ(clients.items.size(), 2u);
    EXPECT_EQ(clients.items[0].Names(), (std::vector<std::string> {"key", "value"}));
    EXPECT_EQ(clients.items[0]["key"].text, "shell");
    EXPECT_EQ(clients.items[1]["value"].text, "bob");

    // Here the exit status is the whole answer: 0 for a registered key, 1 for one that is not.
    // "Shell" gets 1 although "shell" is registered, so keys are compared with regard to case.
    const struct {
        const char* key;
        int status;
    } lookups[] = {{"shell", 0}, {"sftpd", 0}, {"rsync", 1}, {"Shell", 1}};
    for (const auto& lookup : lookups) {
        const CommandResult run = Ctl({"is-registered", lookup.key});
        EXPECT_EQ(run.status, lookup.status) << lookup.key;
        // Both streams are joined before the comparison, so one check demands that the command
        // prints nothing at all, whether the key is found or not.
        EXPECT_EQ(run.output + run.errors, "") << lookup.key;
    }

    // No process carrying alice's name was started in this test, hence "it had no session". With
    // sessions, the same command ends them and gives their number, as EveryLineOfAKeyIsShown
    // checks.
    const CommandResult unregistered = Ctl({"unregister", "shell"});
    ExpectSuccess(unregistered);
    EXPECT_EQ(unregistered.output, "unregistered shell; it had no session\n");
    EXPECT_EQ(Ctl({"is-registered", "shell"}).status, 1);
    EXPECT_EQ(ReadFile(kReference), "sftpd=\"bob\"\n");
    EXPECT_EQ(ParsedOutput(Ctl({"list", "--json"}))["clients"].items.size(), 1u);
    // A key that is not there is said so, as every verb that takes a key says it.
    ExpectOneErrorLine(Ctl({"unregister", "shell"}), 1, "failed: \"shell\" is not registered");
}

// Six processes are started and three of them count as sessions: two of shell, one of sftpd. The
// other three all have "alice" in their titles and still must be neither listed nor signalled, so
// a match on the value alone is not enough. The listings come first, since the kill and the reload
// end the processes they show.
TEST_F(CliTest, SessionsAreWhatAKillReaches) {
    ExpectSuccess(Ctl({"register", "shell", "alice"}));
    ExpectSuccess(Ctl({"register", "sftpd", "bob"}));
    // The listening process has the registered value at the end of its title. If it were taken for
    // a session, "kill shell" would end the daemon itself and no one could connect any more.
    FakeSshd listener("sshd: /usr/sbin/sshd -D [listener] 0 of 10-100 startups alice");
    FakeSshd privileged("sshd: alice [priv]");
    FakeSshd session("sshd-session: alice@pts/0");
    FakeSshd elsewhere("sshd: alice@pts/9", true);  // another PID namespace
    // This title names the program by its path and holds "alice", but lacks the "sshd: " or
    // "sshd-session: " start that the two listed sessions have.
    FakeSshd notDaemon("/usr/sbin/sshd alice");
    FakeSshd transfer("sshd: bob@notty");

    const CommandResult shell = Ctl({"sessions", "shell"});
    ExpectSuccess(shell);
    // Both sides are sets because the test does not fix the order in which processes are listed.
    // Each expected line is pid, key and title separated by tabs, and the title is shown whole,
    // "[priv]" included.
    const std::set<std::string> expected = {std::to_string(privileged.pid()) + "\tshell\tsshd: alice [priv]",
                                            std::to_string(session.pid()) + "\tshell\tsshd-session: alice@pts/0"};
    const std::vector<std::string> lines = Split(shell.output, '\n');
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected) << shell.output;

    const JsonValue document = ParsedOutput(Ctl({"sessions", "--json"}));
    EXPECT_EQ(document.Names(), (std::vector<std::string> {"version", "sessions"}));
    const JsonValue& all = document["sessions"];
    ASSERT_EQ(all.kind, JsonValue::Kind::Array);
    // JSON numbers are read as double, so the pid half of the pair is a double too; a pid is small
    // enough to be held exactly. Key and title are joined by a blank only to make one string to
    // compare.
    std::set<std::pair<double, std::string>> found;
    for (const JsonValue& item : all.items) {
        // Checked for each item, so every session object has these four names in this order, and
        // "own" is false for all three processes started here.
        EXPECT_EQ(item.Names(), (std::vector<std::string> {"pid", "key", "title", "own"}));
        EXPECT_FALSE(item["own"].boolean);
        found.insert({item["pid"].number, item["key"].text + " " + item["title"].text});
    }
    EXPECT_EQ(found, (std::set<std::pair<double, std::string>> {{privileged.pid(), "shell sshd: alice [priv]"},
                                                                {session.pid(), "shell sshd-session: alice@pts/0"},
                                                                {transfer.pid(), "sftpd sshd: bob@notty"}}));

    // The kill reaches exactly the processes listed, the reload the other client's.
    const CommandResult kill = Ctl({"kill", "shell"});
    // Two processes match shell: the privileged one and the session one, both alice's. They are
    // counted separately, although one login may have both.
    ExpectSuccess(kill);
    EXPECT_EQ(kill.output, "sent signal 9 to 2 sessions of shell\n");
    const CommandResult reload = Ctl({"reload", "sftpd"});
    ExpectSuccess(reload);
    // The number decides the word: "1 session" here, "2 sessions" for the kill above. The reload
    // sends hang-up instead of signal 9, which the fate HungUp confirms below.
    EXPECT_EQ(reload.output, "sent signal 1 (hang-up) to 1 session of sftpd\n");
    // The output only says what the tool claims to have sent. The fates show what reached each
    // process: signal 9 for shell's two, hang-up for sftpd's one.
    EXPECT_EQ(privileged.Finish(), Fate::Killed);
    EXPECT_EQ(session.Finish(), Fate::Killed);
    EXPECT_EQ(transfer.Finish(), Fate::HungUp);
    // Checked after both commands, so neither the kill nor the reload may have touched these
    // three.
    for (FakeSshd* spared : {&listener, &elsewhere, &notDaemon}) EXPECT_EQ(spared->Finish(), Fate::Spared);
    // With every matching process gone the list is empty, and that is a success with no output,
    // not an error.
    const CommandResult none = Ctl({"sessions"});
    ExpectSuccess(none);
    EXPECT_EQ(none.output, "");
    // A registered key without sessions is no failure either: exit 0 and a sentence saying so. An
    // unregistered key is different and fails with status 1, as
    // LibraryFailuresSayWhyOnStandardError checks.
    const CommandResult nothing = Ctl({"kill", "shell"});
    ExpectSuccess(nothing);
    EXPECT_EQ(nothing.output, "shell has no session; nothing was signalled\n");
}

// A key written twice by hand: list, sessions and status show both lines, as a kill and the
// removal take both.
TEST_F(CliTest, EveryLineOfAKeyIsShown) {
    // Written directly, because "register" replaces the value of a key that exists and so cannot
    // produce a second line for it. The two shell lines are kept apart by sftpd to show how the
    // output groups them.
    WriteFile(kReference, "shell=\"alice\"\nsftpd=\"carol\"\nshell=\"bob\"\n");
    FakeSshd alice("sshd: alice@pts/0");
    FakeSshd bob("sshd: bob@notty");

    // Lines of one key are shown together at the place of the first: file order alice, carol, bob
    // becomes alice, bob, carol. The JSON and the status below have the same order, so index 1 is
    // bob there.
    EXPECT_EQ(Ctl({"list"}).output, "shell\talice\nshell\tbob\nsftpd\tcarol\n");
    const JsonValue clients = ParsedOutput(Ctl({"list", "--json"}))["clients"];
    ASSERT_EQ(clients.items.size(), 3u);
    EXPECT_EQ(clients.items[1]["value"].text, "bob");
    const std::string sessions = std::to_string(alice.pid()) + "\tshell\tsshd: alice@pts/0\n" +
                                 std::to_string(bob.pid()) + "\tshell\tsshd: bob@notty\n";
    // Both lists are sorted because the order of the processes is not part of the rule. Unlike a
    // set, a sorted vector keeps duplicates, so a session printed twice would fail here.
    std::vector<std::string> shown = Split(Ctl({"sessions", "shell"}).output, '\n');
    std::sort(shown.begin(), shown.end());
    std::vector<std::string> expected = Split(sessions, '\n');
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(shown, expected);
    // The key has two lines and two processes. Collecting all sessions of the key once for each of
    // its lines would give four items.
    EXPECT_EQ(ParsedOutput(Ctl({"sessions", "--json"}))["sessions"].items.size(), 2u) << "each session once";
    const JsonValue status = ParsedOutput(Ctl({"status", "--json"}));
    ASSERT_EQ(status["clients"].items.size(), 3u);
    // Status places each session under the line whose value it matches and not under every line of
    // the key: alice's process in item 0, bob's in item 1.
    EXPECT_EQ(status["clients"].items[0]["sessions"].items.size(), 1u);
    EXPECT_EQ(status["clients"].items[0]["sessions"].items[0]["pid"].number, alice.pid());
    EXPECT_EQ(status["clients"].items[1]["value"].text, "bob");
    EXPECT_EQ(status["clients"].items[1]["sessions"].items[0]["pid"].number, bob.pid());

    // One command takes both shell lines and ends the sessions of both values, hence the count of
    // 2. The sftpd line between them must survive, which the last list shows.
    const CommandResult unregistered = Ctl({"unregister", "shell"});
    ExpectSuccess(unregistered);
    EXPECT_EQ(unregistered.output, "unregistered shell; ended its 2 sessions (signal 9)\n");
    EXPECT_EQ(alice.Finish(), Fate::Killed);
    EXPECT_EQ(bob.Finish(), Fate::Killed);
    EXPECT_EQ(Ctl({"list"}).output, "sftpd\tcarol\n");
}

// Process titles are anyone's to choose: the output shows them, it never obeys them.
TEST_F(CliTest, TitlesCannotSteerTheTerminalOrTheJson) {
    ExpectSuccess(Ctl({"register", "shell", "mallory"}));
    // The title holds a terminal sequence that would set the window title, a tab that would fake a
    // further column, a quote and a backslash that could break a JSON string, the byte FF, which
    // is not valid UTF-8, and C2 9B, the UTF-8 form of the control character U+009B.
    const std::string title = "sshd: mallory\x1b]0;owned\x07\t\"\\ \xff\xc2\x9b";
    FakeSshd forged(title);

    const CommandResult text = Ctl({"sessions", "shell"});
    ExpectSuccess(text);
    // In the text each control byte becomes \xHH, so the title's tab reads \x09 and the line keeps
    // its three columns. The backslash is doubled, the quote stays as it is, and C2 9B is escaped
    // byte by byte.
    EXPECT_EQ(text.output,
              std::to_string(forged.pid()) + "\tshell\tsshd: mallory\\x1B]0;owned\\x07\\x09\"\\\\ \\xFF\\xC2\\x9B\n");
    const JsonValue json = ParsedOutput(Ctl({"sessions", "--json"}))["sessions"];
    ASSERT_EQ(json.items.size(), 1u);
    // JSON can hold everything but the invalid byte: FF comes back as EF BF BD, the replacement
    // character U+FFFD. The rest, U+009B included, returns unchanged after parsing.
    EXPECT_EQ(json.items[0]["title"].text, "sshd: mallory\x1b]0;owned\x07\t\"\\ \xef\xbf\xbd\xc2\x9b");
    const JsonValue status = ParsedOutput(Ctl({"status", "--json"}));
    // The two commands must give the same text for the same process, so a title found in one can
    // be looked up in the other.
    EXPECT_EQ(status["clients"].items[0]["sessions"].items[0]["title"].text, json.items[0]["title"].text);
}

// Invisible characters of anyone's choosing: the bidirectional controls would show the line
// reordered (a title that reads as another user's, a pid that seems to belong to another
// process), the others hide text; a backslash would let "\x1b" pass for the tool's own escape.
TEST_F(CliTest, TitlesCannotReorderTheLineOrForgeAnEscape) {
    // Each row pairs the raw bytes with what the text output must show. Every byte of a hidden
    // character is written separately, so U+202E, three bytes in UTF-8, becomes three \xHH groups.
    // In the last row both columns are equal: accented, Chinese and Hebrew letters must not be
    // escaped merely for being outside ASCII.
    const struct {
        const char* raw;
        const char* shown;
    } characters[] = {
        {"\xE2\x80\xAE", "\\xE2\\x80\\xAE"},           // U+202E right-to-left override
        {"\xE2\x80\xAA", "\\xE2\\x80\\xAA"},           // U+202A left-to-right embedding
        {"\xE2\x81\xA6", "\\xE2\\x81\\xA6"},           // U+2066 left-to-right isolate
        {"\xE2\x81\xA9", "\\xE2\\x81\\xA9"},           // U+2069 pop directional isolate
        {"\xE2\x80\x8E", "\\xE2\\x80\\x8E"},           // U+200E left-to-right mark
        {"\xE2\x80\x8F", "\\xE2\\x80\\x8F"},           // U+200F right-to-left mark
        {"\xD8\x9C", "\\xD8\\x9C"},                    // U+061C Arabic letter mark
        {"\xE2\x80\x8B", "\\xE2\\x80\\x8B"},           // U+200B zero width space
        {"\xE2\x80\x8D", "\\xE2\\x80\\x8D"},           // U+200D zero width joiner
        {"\xE2\x81\xA0", "\\xE2\\x81\\xA0"},           // U+2060 word joiner
        {"\xE2\x81\xA4", "\\xE2\\x81\\xA4"},           // U+2064 invisible plus
        {"\xEF\xBB\xBF", "\\xEF\\xBB\\xBF"},           // U+FEFF zero width no-break space
        {"\xC2\xAD", "\\xC2\\xAD"},                    // U+00AD soft hyphen
        {"\xE2\x80\xA8", "\\xE2\\x80\\xA8"},           // U+2028 line separator
        {"\xF3\xA0\x80\x81", "\\xF3\\xA0\\x80\\x81"},  // U+E0001 language tag
        {"\\x1b", "\\\\x1b"},                          // the text of an escape
        {"\\", "\\\\"},
        {"\xC3\xA9\xE6\x97\xA5\xD7\x90", "\xC3\xA9\xE6\x97\xA5\xD7\x90"},  // letters stay letters
    };
    // Registration accepts a backslash and U+202E in a value, while it refuses quotes and control
    // characters such as ESC. That is why the list and the status must escape values as well as
    // titles.
    const std::string value = "ma\\l\xE2\x80\xAEory";  // a value may hold them as well
    ExpectSuccess(Ctl({"register", "shell", value}));
    // Title and expected text grow side by side, one row of the table at a time, so a single
    // process covers all rows. The title must contain the registered value, or it would not be
    // listed as a session of shell.
    std::string title = "sshd: " + value + "@pts/0", shown = "sshd: ma\\\\l\\xE2\\x80\\xAEory@pts/0";
    for (const auto& c : characters) {
        title += std::string(" ") + c.raw;
        shown += std::string(" ") + c.shown;
    }
    FakeSshd forged(title);
    const std::string pid = std::to_string(forged.pid());

    const CommandResult sessions = Ctl({"sessions"});
    ExpectSuccess(sessions);
    EXPECT_EQ(sessions.output, pid + "\tshell\t" + shown + "\n");
    const CommandResult status = Ctl({"status"});
    ExpectSuccess(status);
    // Only this part of the screen is searched for, since the rest of the status depends on the
    // settings and on whether the daemon is installed. The value and the title are both escaped,
    // each on its own line.
    EXPECT_NE(
        status.output.find("  shell = \"ma\\\\l\\xE2\\x80\\xAEory\": 1 session\n      " + pid + "  " + shown + "\n"),
        std::string::npos)
        << status.output;
    const CommandResult list = Ctl({"list"});
    ExpectSuccess(list);
    EXPECT_EQ(list.output, "shell\tma\\\\l\\xE2\\x80\\xAEory\n");

    // The JSON gives the original text back, but never holds one of them raw.
    const CommandResult sessionsJson = Ctl({"sessions", "--json"}), statusJson = Ctl({"status", "--json"}),
                        listJson = Ctl({"list", "--json"});
    for (const CommandResult* run : {&sessionsJson, &statusJson, &listJson}) {
        ExpectSuccess(*run);
        for (const auto& c : characters) {
            // Two kinds of row are left out. The letters, whose columns are equal, are meant to
            // appear raw; and the rows that begin with a backslash cannot be searched for, because
            // JSON itself uses backslashes in its escapes.
            if (std::string(c.raw) != c.shown && c.raw[0] != '\\') {
                EXPECT_EQ(run->output.find(c.raw), std::string::npos) << c.shown;
            }
        }
    }
    // JSON escapes by code point, not by byte. U+E0001 does not fit into four hex digits and needs
    // a surrogate pair: less 0x10000 it is 0xD0001, whose upper ten bits 0x340 give DB40 and whose
    // lower ten bits 0x001 give DC01. The digits are expected in upper case, and the letter é
    // stays raw.
    EXPECT_NE(sessionsJson.output.find("\\u202E"), std::string::npos) << sessionsJson.output;
    EXPECT_NE(sessionsJson.output.find("\\uDB40\\uDC01"), std::string::npos) << sessionsJson.output;  // U+E0001
    EXPECT_NE(sessionsJson.output.find("\xC3\xA9"), std::string::npos) << sessionsJson.output;
    const JsonValue parsedSessions = ParsedOutput(sessionsJson)["sessions"];
    ASSERT_EQ(parsedSessions.items.size(), 1u);
    EXPECT_EQ(parsedSessions.items[0]["title"].text, title);
    // The parsed document gets a name of its own because the reference on the next line points
    // into it; it has to live as long as that reference is used.
    const JsonValue parsedStatus = ParsedOutput(statusJson);
    const JsonValue& client = parsedStatus["clients"].items.at(0);
    EXPECT_EQ(client["value"].text, value);
    EXPECT_EQ(client["sessions"].items.at(0)["title"].text, title);
    EXPECT_EQ(ParsedOutput(listJson)["clients"].items.at(0)["value"].text, value);
}

// One sequence in which the stored port goes from 22 to 2222 to 2022 and the daemon's file is
// edited in between. Sessions are started just before the step that must end or spare them, so the
// order of processes and commands matters.
TEST_F(CliTest, PortAndSettings) {
    const CommandResult port = Ctl({"port"});
    ExpectSuccess(port);
    EXPECT_EQ(port.output, "22\n");
    ExpectSuccess(Ctl({"register", "shell", "alice"}));
    FakeSshd shellSession("sshd: alice@pts/0");
    // bob is not registered in this test, so a port change has no client through which to reach
    // his session. It must still be running after the change that ends alice's.
    FakeSshd other("sshd: bob@notty");
    // The stored port is not the daemon's: the line says which one it listens on.
    const std::string stillListens =
        "the daemon still listens on 22 (neither vornsshctl nor the library writes the port into "
        "/etc/ssh/sshd_config)";
    // A changed port ends the sessions of shell, and the message combines three facts: what was
    // stored, what was ended and where the daemon still listens.
    const CommandResult set = Ctl({"port", "set", "2222"});
    ExpectSuccess(set);
    EXPECT_EQ(set.output,
              "stored 2222 as ssh_port in /etc/vorninfo.conf; ended 1 session of shell; " + stillListens + "\n");
    EXPECT_EQ(Ctl({"port"}).output, "2222\n");
    // Storing the same number again is recognised and does nothing: the message reports no ended
    // session and does not repeat the note about the daemon's port.
    const CommandResult again = Ctl({"port", "set", "2222"});
    ExpectSuccess(again);
    EXPECT_EQ(again.output, "ssh_port is 2222 already; nothing changed\n");
    EXPECT_EQ(shellSession.Finish(), Fate::Killed);
    EXPECT_TRUE(other.Running());

    // This file has neither a Port nor a Ciphers line. "conf" therefore shows the stored 2222 as
    // the port and a comment for Ciphers, while the other two settings come from the file.
    WriteFile("/etc/ssh/sshd_config",
              "# top\nKexAlgorithms curve25519-sha256\nMACs hmac-sha2-256\nInclude /etc/ssh/sshd_config.d/*.conf\n");
    const CommandResult conf = Ctl({"conf"});
    ExpectSuccess(conf);
    EXPECT_EQ(
        conf.output,
        "Port 2222\n# Ciphers not set: the daemon's default\nKexAlgorithms curve25519-sha256\nMACs hmac-sha2-256\n");

    // Options left out are empty fields: their lines stay where they are, below the top; the
    // stored port is kept, so no session ends.
    FakeSshd secondSession("sshd: alice@pts/1");
    // Only --ciphers and --macs are given. The port is not touched, so alice's new session must
    // survive, and KexAlgorithms must keep the value and place it has in the file.
    const CommandResult lists = Ctl({"conf", "set", "--ciphers", "aes256-gcm@openssh.com", "--macs", "hmac-sha2-512"});
    ExpectSuccess(lists);
    EXPECT_EQ(lists.output,
              "changed Ciphers and MACs in /etc/ssh/sshd_config; the daemon was not restarted (vornsshctl restart "
              "applies them)\n");
    // The new lines go to the very top and the old MACs line is gone. sshd uses the first value it
    // meets for these keywords, so a line below the Include could lose to one from the included
    // files.
    EXPECT_EQ(ReadFile("/etc/ssh/sshd_config"),
              "Ciphers aes256-gcm@openssh.com\nMACs hmac-sha2-512\n# top\nKexAlgorithms curve25519-sha256\n"
              "Include /etc/ssh/sshd_config.d/*.conf\n");
    EXPECT_TRUE(secondSession.Running());
    const JsonValue json = ParsedOutput(Ctl({"conf", "--json"}));
    EXPECT_EQ(json.Names(),
              (std::vector<std::string> {"version", "port", "ciphers", "kexAlgorithms", "macs", "tried"}));
    // The kind is checked besides the emptiness, so that "nothing tried" is an empty array and not
    // null or an absent field.
    EXPECT_EQ(json["tried"].kind, JsonValue::Kind::Array);
    EXPECT_TRUE(json["tried"].items.empty());
    EXPECT_EQ(json["port"].number, 2222);
    EXPECT_EQ(JoinedNames(json["ciphers"]), "aes256-gcm@openssh.com");
    EXPECT_EQ(JoinedNames(json["kexAlgorithms"]), "curve25519-sha256");
    EXPECT_EQ(JoinedNames(json["macs"]), "hmac-sha2-512");

    // Port and list in one command give one output line: the stored port first, then the changed
    // setting. With one setting the hint reads "applies it", with two, as above, "applies them".
    const CommandResult both = Ctl({"conf", "set", "--port", "2022", "--kex", "sntrup761x25519-sha512@openssh.com"});
    ExpectSuccess(both);
    EXPECT_EQ(both.output, "stored 2022 as ssh_port in /etc/vorninfo.conf; ended 1 session of shell; " + stillListens +
                               "; changed KexAlgorithms in /etc/ssh/sshd_config; the daemon was not restarted "
                               "(vornsshctl restart applies it)\n");
    EXPECT_EQ(Ctl({"port"}).output, "2022\n");
    EXPECT_EQ(secondSession.Finish(), Fate::Killed);
    EXPECT_EQ(JoinedNames(ParsedOutput(Ctl({"conf", "--json"}))["kexAlgorithms"]),
              "sntrup761x25519-sha512@openssh.com");
    // A list with several names and the daemon's own prefix is an array whose first name keeps it.
    ExpectSuccess(Ctl({"conf", "set", "--macs", "+hmac-sha2-256,hmac-sha1"}));
    const JsonValue macs = ParsedOutput(Ctl({"conf", "--json"}))["macs"];
    ASSERT_EQ(macs.items.size(), 2u);
    EXPECT_EQ(macs.items[0].text, "+hmac-sha2-256");
    EXPECT_EQ(macs.items[1].text, "hmac-sha1");
}

TEST_F(CliTest, StatusShowsEverythingOnOneScreen) {
    ExpectSuccess(Ctl({"register", "shell", "alice"}));
    ExpectSuccess(Ctl({"register", "sftpd", "bob"}));
    // Appended to the file because "register" refuses the value "sshd", which occurs in every
    // daemon process's title. A line written by hand can still hold it, and the status has to
    // explain it.
    WriteFile(kReference, ReadFile(kReference) + "rsync=\"sshd\"\n");  // by hand: reaches every daemon
    FakeSshd session("sshd: alice@pts/0");
    // The test's host key, so that the daemon's effective values need none of the machine's.
    WriteFile("/etc/ssh/sshd_config", "Ciphers aes128-ctr\nHostKey " + TestHostKey() + "\n");
    // The last block depends on the machine. With the daemon installed it lists the values the
    // daemon reports, where Ciphers agrees with the file and reads "as set"; without it, the block
    // is one line that gives the reason.
    const std::string effective = HaveSshd() ? "Effective (sshd -T; in full: vornsshctl conf --effective):\n"
                                               "  Port 22\n"
                                               "  Ciphers as set\n"
                                               "  KexAlgorithms the daemon's default\n"
                                               "  MACs the daemon's default\n"
                                             : "Effective (sshd -T): unknown: OpenSSH's daemon (/usr/sbin/sshd) is "
                                               "not installed\n";

    const CommandResult text = Ctl({"status"});
    ExpectSuccess(text);
    // The whole screen is compared, so wording, indentation and order are all fixed here. The
    // three clients show three cases: one session with its process below it, no session, and a
    // value that matches too much, for which no count is given.
    EXPECT_EQ(text.output,
              "Clients (/usr/vorn/etc/sshd.reference):\n"
              "  shell = \"alice\": 1 session\n"
              "      " +
                  std::to_string(session.pid()) +
                  "  sshd: alice@pts/0\n"
                  "  sftpd = \"bob\": no session\n"
                  "  rsync = \"sshd\": its value matches every daemon process; a kill or reload signals nothing\n"
                  "Port (ssh_port in /etc/vorninfo.conf): 22\n"
                  "Daemon (sshd.service): no-answer: no system bus answers at "
                  "\"unix:path=/run/dbus/system_bus_socket\"\n"
                  "Try: none\n"
                  "Settings (/etc/ssh/sshd_config):\n"
                  "  Ciphers aes128-ctr\n"
                  "  KexAlgorithms (not set: the daemon's default)\n"
                  "  MACs (not set: the daemon's default)\n" +
                  effective);

    const JsonValue status = ParsedOutput(Ctl({"status", "--json"}));
    // The ten names are the same on every machine: "effective" and "effectiveError" are both
    // present whether or not the daemon is installed, so a reader of the JSON need not test for
    // them.
    EXPECT_EQ(status.Names(), (std::vector<std::string> {"version", "clients", "port", "daemonPorts", "portDiffers",
                                                         "daemon", "try", "settings", "effective", "effectiveError"}));
    EXPECT_EQ(status["try"].Names(), (std::vector<std::string> {"state", "last"}));
    EXPECT_EQ(status["try"]["state"].text, "none");
    // "last" is present but null when there is nothing to tell, which differs from leaving the
    // name out.
    EXPECT_EQ(status["try"]["last"].kind, JsonValue::Kind::Null);
    ASSERT_EQ(status["clients"].items.size(), 3u);
    const JsonValue& shell = status["clients"].items[0];
    EXPECT_EQ(shell["key"].text, "shell");
    EXPECT_FALSE(shell["signalsNothing"].boolean);
    ASSERT_EQ(shell["sessions"].items.size(), 1u);
    EXPECT_EQ(shell["sessions"].items[0]["pid"].number, session.pid());
    EXPECT_EQ(status["clients"].items[2]["signalsNothing"].kind, JsonValue::Kind::Bool);
    // Item 2 is the rsync line written by hand. Its flag is the JSON form of the sentence in the
    // text output, and shell's flag above is false.
    EXPECT_TRUE(status["clients"].items[2]["signalsNothing"].boolean);
    EXPECT_EQ(status["port"].number, 22);
    EXPECT_EQ(status["daemon"]["unit"].text, "sshd.service");
    EXPECT_EQ(status["daemon"]["state"].text, "no-answer");  // no bus in this sandbox
    EXPECT_EQ(status["daemon"]["noAnswer"].text, "no system bus answers at \"unix:path=/run/dbus/system_bus_socket\"");
    EXPECT_EQ(JoinedNames(status["settings"]["ciphers"]), "aes128-ctr");
    // A setting absent from the file is an empty array, not null, so it has the same kind as one
    // that is set.
    EXPECT_EQ(status["settings"]["macs"].items.size(), 0u);
    EXPECT_EQ(status["settings"]["macs"].kind, JsonValue::Kind::Array);
    // These fields need the daemon's own answer. It reports one port, 22, which equals the stored
    // one, so portDiffers is false. The effective list lies one level deeper than the one in the
    // settings, under "value".
    if (HaveSshd()) {
        EXPECT_EQ(status["daemonPorts"].items.size(), 1u);
        EXPECT_FALSE(status["portDiffers"].boolean);
        EXPECT_TRUE(status["daemon"]["configuration"]["accepted"].boolean);
        EXPECT_EQ(JoinedNames(status["effective"]["ciphers"]["value"]), "aes128-ctr");
    }
}

TEST_F(CliTest, CheckIsTheDaemonsOwnVerdict) {
    if (!HaveSshd()) GTEST_SKIP() << "openssh-server missing";
    // The check needs a file the daemon accepts, with a host key it can read. The first run would
    // otherwise fail for reasons other than the configuration.
    SystemConfigSshdUnitFile(StockSshdConfig());  // the test's host key and folders
    const CommandResult accepted = Ctl({"check"});
    ExpectSuccess(accepted);
    EXPECT_EQ(accepted.output, "sshd -t: /etc/ssh/sshd_config is valid\n");

    // The daemon reads its host keys: only root can ask it, and the line says so.
    ExpectOneErrorLine(CtlAsNobody({"check"}), 1,
                       "failed: only root can ask the daemon \\(sshd -t reads the host keys\\)");

    // Appended to the accepted file, so the unknown cipher is the only difference between the two
    // verdicts.
    WriteFile("/etc/ssh/sshd_config", ReadFile("/etc/ssh/sshd_config") + "Ciphers no-such-cipher\n");
    // Nothing may appear on standard output when the daemon refuses. The pattern below must match
    // the whole of standard error, and "." does not match a line end, so there are exactly two
    // lines: the daemon's, which names the cipher, and the tool's.
    const CommandResult refused = Ctl({"check"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.output, "");
    // The daemon's words, then the one line, on standard error.
    EXPECT_TRUE(
        std::regex_match(refused.errors, std::regex(".*no-such-cipher.*\nvornsshctl check: failed: sshd -t refuses "
                                                    "/etc/ssh/sshd_config\n")))
        << refused.errors;
}

// On a machine whose daemon has not run yet there is no /run/sshd, which `sshd -t` requires:
// the check makes it as Debian's unit would (root's, 0755, whatever the umask) and judges only
// the configuration, with its one verdict line.
TEST_F(CliTest, CheckJudgesTheConfigurationNotTheMachinesState) {
    if (!HaveSshd()) GTEST_SKIP() << "openssh-server missing";
    SystemConfigSshdUnitFile(StockSshdConfig());  // the test's host key and folders
    // Asserted, because a folder left in place would make the rest of the test prove nothing.
    // rmdir also fails if the folder is not empty.
    ASSERT_EQ(rmdir("/run/sshd"), 0);
    // Child processes inherit the umask. Under 0077 a plain mkdir with 0755 would give 0700, so
    // the 0755 checked below shows that the mode is set regardless of the umask.
    const mode_t umaskBefore = umask(0077);
    const CommandResult accepted = Ctl({"check"});
    // Put back before the checks, since the umask belongs to the whole process and would otherwise
    // apply to files made later, even if a check ends the test early.
    umask(umaskBefore);
    ExpectSuccess(accepted);
    EXPECT_EQ(accepted.output, "sshd -t: /etc/ssh/sshd_config is valid\n");
    struct stat folder {};
    // lstat does not follow links, so a symbolic link to some folder would fail the directory
    // check below.
    ASSERT_EQ(lstat("/run/sshd", &folder), 0);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    // The mask keeps the set-user-ID, set-group-ID and sticky bits besides the permissions, so
    // none of them may be set either.
    EXPECT_EQ(folder.st_mode & 07777, 0755u);
    EXPECT_EQ(folder.st_uid, 0u);
    EXPECT_EQ(folder.st_gid, 0u);
}

TEST_F(CliTest, UsageErrorsExitTwoWithOneLine) {
    // Each row must fail on its words alone, before anything is done: too few or too many
    // arguments, numbers that are none, options without "set" or before it, lists with empty
    // names, a list of 1024 characters, and options that do not go together, such as --try with
    // --port.
    const std::vector<std::vector<std::string>> cases = {
        {"frobnicate"},
        {"register", "shell"},
        {"register", "shell", "alice", "extra"},
        {"is-registered"},
        {"unregister"},
        {"sessions", "shell", "sftpd"},
        {"kill"},
        {"reload", "a", "b"},
        {"port", "set"},
        {"port", "set", "twenty"},
        {"port", "set", "-1"},
        {"port", "set", "22", "23"},
        {"port", "get"},
        {"start", "now"},
        {"start", "--json"},
        {"list", "--bogus"},
        {"conf", "set", "--port", "x"},
        {"conf", "set", "--ciphers"},
        {"conf", "set", "--ciphers", ""},
        {"conf", "set", "--ciphers", "a", "--ciphers", "b"},
        {"conf", "set", "--ciphers", std::string(1024, 'a')},
        {"conf", "--ciphers", "aes128-ctr"},
        {"conf", "--kex", "curve25519-sha256"},
        {"conf", "--macs", "hmac-sha2-256"},
        {"conf", "--port", "22"},
        {"conf", "--try", "10"},
        {"conf", "set", "--kex", ""},
        {"conf", "set", "--macs", std::string(1024, 'a')},
        {"conf", "set", "--json"},
        {"conf", "set", "--try", "10", "--port", "22", "--ciphers", "aes128-ctr"},
        {"conf", "set", "--try", "0", "--ciphers", "aes128-ctr"},
        {"conf", "set", "--try", "10"},
        {"conf", "set"},
        {"conf", "set", "--no-check"},
        {"conf", "--ciphers", "aes128-ctr", "set"},
        {"conf", "--no-check", "set", "--ciphers", "aes128-ctr"},
        {"conf", "set", "--ciphers", "aes128-ctr,"},
        {"conf", "set", "--kex", ",curve25519-sha256"},
        {"conf", "set", "--macs", "hmac-sha2-256,,hmac-sha2-512"},
        {"conf", "set", "--ciphers", "+"},
        {"stauts"},
        {"--json", "stauts"},
        {"--verbose", "--bogus"},
        {"confirm", "now"},
        {"try-restore", "now"},
        {"try-discard", "--json"},
        {"conf", "--dry-run"},
        {"try-expire"},
        {"try-expire", "0123456789abcdef", "--boot"},
        {"try-expire", "a", "b"},
        {"--version", "extra"},
        {"help", "frobnicate"},
    };
    for (const std::vector<std::string>& args : cases) {
        std::string shown;
        // Each word is cut to 20 characters, so that the rows with 1024 letters do not flood the
        // message of a failing check.
        for (const std::string& arg : args) shown += " " + arg.substr(0, 20);
        SCOPED_TRACE("vornsshctl" + shown);
        // Under --json the error is a document on standard output too.
        if (std::find(args.begin(), args.end(), "--json") != args.end()) {
            // Only the closing hint is fixed for these rows. The exact sentences are the matter of
            // WordCountsNameTheWordThatIsWrong.
            ExpectJsonFailure(Ctl(args), 2, ".*\\(see vornsshctl --help\\)");
        } else {
            ExpectOneErrorLine(Ctl(args), 2, ".*\\(see vornsshctl --help\\)");
        }
    }
    // Kept out of the table because its beginning is checked as well: with no arguments there is
    // no word to name.
    ExpectOneErrorLine(Ctl({}), 2, "no command given.*");
    // Some rows are a valid registration with one word too many. An empty registry shows that they
    // were refused as a whole and not carried out without the extra word.
    EXPECT_EQ(ReadFile(kReference), "");  // nothing was done
}

// Each verb's count of words, and the subcommand of "port" and "conf", give their own line,
// which names the word that is wrong.
TEST_F(CliTest, WordCountsNameTheWordThatIsWrong) {
    // The rows also fix which fault is named when there are several. A bare "register" lacks both
    // words and names KEY first; "port x y z" names the unknown subcommand x, not the surplus y
    // and z; "conf set a b" names a. The echoed command is escaped like other output, so an ESC
    // byte reads \x1B.
    const struct {
        std::vector<std::string> args;
        std::string line;  // before " (see vornsshctl --help)"
    } cases[] = {
        {{"register", "shell"}, "vornsshctl register shell: missing VALUE"},
        {{"register"}, "vornsshctl register: missing KEY"},
        {{"register", "shell", "alice", "extra"},
         "vornsshctl register shell alice extra: unexpected argument \"extra\""},
        {{"is-registered", "a", "b"}, "vornsshctl is-registered a b: unexpected argument \"b\""},
        {{"sessions", "shell", "sftpd"}, "vornsshctl sessions shell sftpd: unexpected argument \"sftpd\""},
        {{"kill"}, "vornsshctl kill: missing KEY"},
        {{"status", "x"}, "vornsshctl status x: unexpected argument \"x\""},
        {{"check", "x"}, "vornsshctl check x: unexpected argument \"x\""},
        {{"try-discard", "x"}, "vornsshctl try-discard x: unexpected argument \"x\""},
        {{"port", "set"}, "vornsshctl port set: missing N"},
        {{"port", "set", "22", "23"}, "vornsshctl port set 22 23: unexpected argument \"23\""},
        {{"port", "x", "y", "z"}, "vornsshctl port x y z: unknown port command \"x\""},
        {{"port", "\x1b[2J"}, "vornsshctl port \\x1B[2J: unknown port command \"\\x1B[2J\""},
        {{"conf", "get", "--json"}, "vornsshctl conf get --json: unknown conf command \"get\""},
        {{"conf", "x", "--port", "1"}, "vornsshctl conf x --port 1: unknown conf command \"x\""},
        {{"conf", "set", "a", "b"}, "vornsshctl conf set a b: unexpected argument \"a\""},
        {{"stauts"}, "vornsshctl stauts: unknown command \"stauts\""},
        {{"--verbose", "stauts"}, "vornsshctl --verbose stauts: unknown command \"stauts\""},
        {{"start", "--frobnicate"}, "vornsshctl start --frobnicate: unknown option \"--frobnicate\""},
        {{"conf", "--ciphers", "aes128-ctr", "set"},
         "vornsshctl conf --ciphers aes128-ctr set: --ciphers stands before \"set\"; the options of \"conf set\" "
         "follow it"},
        {{"conf", "set"}, "vornsshctl conf set: nothing to set: give --port, --ciphers, --kex, --macs or --policy"},
        {{"conf", "set", "--ciphers", "aes128-ctr,"},
         "vornsshctl conf set --ciphers aes128-ctr,: --ciphers \"aes128-ctr,\" ends with a comma"},
        {{"conf", "set", "--macs", "hmac-sha2-256,,hmac-sha2-512"},
         "vornsshctl conf set --macs hmac-sha2-256,,hmac-sha2-512: --macs \"hmac-sha2-256,,hmac-sha2-512\" holds an "
         "empty name"},
        {{"register", "--json", "x", "bob"}, "vornsshctl register --json x bob: --json does not apply to \"register\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const CommandResult run = Ctl(c.args);
        EXPECT_EQ(run.status, 2);
        // Compared as a whole, with its line end, so the error is one line and nothing stands
        // before or after it.
        EXPECT_EQ(run.errors, c.line + " (see vornsshctl --help)\n");
        // Under --json the same line is the error document's.
        if (std::find(c.args.begin(), c.args.end(), "--json") != c.args.end()) {
            // The document holds the same sentence as standard error, including the command and
            // the hint, but without the line end.
            EXPECT_EQ(ParsedOutput(run)["error"]["line"].text, c.line + " (see vornsshctl --help)");
        } else {
            EXPECT_EQ(run.output, "");
        }
    }
    // --help wins over words that do not fit.
    const CommandResult help = Ctl({"port", "set", "--help", "x", "y", "z"});
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 can match only at the start of the text, so this asks whether the help
    // begins with the usage line of "port".
    EXPECT_EQ(help.output.rfind("Usage: vornsshctl port", 0), 0u) << help.output;
    EXPECT_EQ(ReadFile(kReference), "");  // nothing was done
}

// A failure the library reports only through the system log shows that line on standard error
// as it is logged, then the tool's one summary line.
TEST_F(CliTest, LibraryFailuresSayWhyOnStandardError) {
    ExpectSuccess(Ctl({"register", "shell", "alice"}));
    // Takes away what the registration logged, so that the first case below sees only its own
    // lines. Each case takes its lines again for the next one.
    TakeLogLines();
    // This is the library's wording, with the system's error text. The tool's summary says "no
    // system bus answers at" instead, so the cases can tell which of the two sentences reached
    // standard error.
    const std::string noBus =
        "cannot connect to the system bus at \"unix:path=/run/dbus/system_bus_socket\": No such file or directory";
    // An unregistered key logs nothing and has only the tool's line. The service commands log one
    // library line in each case, but it appears on standard error only with --verbose, which is
    // accepted before the verb and after it.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> lines;   // standard error, exactly
        std::vector<std::string> logged;  // the libraries' lines about it
    } cases[] = {
        {{"kill", "carol"}, {"vornsshctl kill carol: failed: \"carol\" is not registered"}, {}},
        {{"reload", "carol"}, {"vornsshctl reload carol: failed: \"carol\" is not registered"}, {}},
        {{"sessions", "carol"}, {"vornsshctl sessions carol: failed: \"carol\" is not registered"}, {}},
        // No bus in this sandbox: the wrapper's line goes to the system log, the one line says so in
        // words; with --verbose the wrapper's line reaches standard error too.
        {{"start"},
         {"vornsshctl start: failed: no system bus answers at \"unix:path=/run/dbus/system_bus_socket\""},
         {"ListUnitFilesByPatterns sshd\\.service: " + noBus}},
        {{"restart"},
         {"vornsshctl restart: failed: no system bus answers at \"unix:path=/run/dbus/system_bus_socket\""},
         {"ListUnitFilesByPatterns sshd\\.service: " + noBus}},
        {{"--verbose", "start"},
         {LoggedLine("systemd_bus\\.cpp", "ListUnitFilesByPatterns sshd\\.service: " + noBus),
          "vornsshctl --verbose start: failed: no system bus answers at \"unix:path=/run/dbus/system_bus_socket\""},
         {"ListUnitFilesByPatterns sshd\\.service: " + noBus}},
        {{"stop", "--verbose"},
         {LoggedLine("systemd_bus\\.cpp", "ListUnitFilesByPatterns sshd\\.service: " + noBus),
          "vornsshctl stop --verbose: failed: no system bus answers at \"unix:path=/run/dbus/system_bus_socket\""},
         {"ListUnitFilesByPatterns sshd\\.service: " + noBus}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const CommandResult run = Ctl(c.args);
        ExpectErrorLines(run, 1, c.lines);
        const std::vector<LogLine> logged = TakeLogLines();
        // The counts must agree before the loop indexes c.logged with the same i. On a mismatch
        // the first logged line is printed, if there is one, and the test ends.
        ASSERT_EQ(logged.size(), c.logged.size()) << (logged.empty() ? "" : logged.front().text);
        for (size_t i = 0; i < logged.size(); ++i) {
            EXPECT_TRUE(std::regex_match(logged[i].body, std::regex(c.logged[i]))) << logged[i].text;
        }
    }
    // The failed commands must leave both files as they were: the registry with its one line and
    // the daemon's configuration as the fixture made it.
    EXPECT_EQ(ReadFile(kReference), "shell=\"alice\"\n");
    EXPECT_EQ(ReadFile("/etc/ssh/sshd_config"), StockSshdConfig());
}

// What the library would refuse, the tool refuses first with the library's own rules: exit 2
// and the reason, and the library is never asked (nothing logged, nothing changed).
TEST_F(CliTest, ArgumentsTheLibraryWouldRefuseAreRefusedWithTheReason) {
    // Gives the registry and the settings file known contents first, so that the comparisons at
    // the end would notice a line added or lost by a refused command.
    ExpectSuccess(Ctl({"register", "shell", "alice"}));
    ExpectSuccess(Ctl({"port", "set", "2022"}));
    const std::string settings = ReadFile("/etc/vorninfo.conf");
    TakeLogLines();
    // The expected lines are raw strings: \x09 in them is the four characters the tool prints, not
    // a tab. The value given for rsync shows why quotes are refused: written into the file, it
    // would close its own quotes and add a line shell="bob". The ports 0 and 65536 are the nearest
    // numbers outside the allowed range.
    const struct {
        std::vector<std::string> args;
        std::string line;  // standard error, exactly, before " (see vornsshctl --help)"
    } cases[] = {
        {{"register", "bad key", "v"}, R"(vornsshctl register bad key v: the key "bad key" holds a blank)"},
        {{"register", "a\tb", "v"}, R"(vornsshctl register a\x09b v: the key "a\x09b" holds a tab)"},
        {{"register", "a\nb", "v"}, R"(vornsshctl register a\x0Ab v: the key "a\x0Ab" holds a control character)"},
        {{"register", "a=b", "v"}, R"(vornsshctl register a=b v: the key "a=b" holds '=')"},
        {{"register", "a#b", "v"}, R"(vornsshctl register a#b v: the key "a#b" holds '#')"},
        {{"register", "a\"b", "v"}, R"(vornsshctl register a"b v: the key "a"b" holds '"')"},
        {{"register", "", "v"}, R"(vornsshctl register  v: the key "" is empty)"},
        {{"unregister", "bad key"}, R"(vornsshctl unregister bad key: the key "bad key" holds a blank)"},
        {{"register", "k", ""}, R"(vornsshctl register k : the value "" is empty)"},
        {{"register", "k", "   "}, R"(vornsshctl register k    : the value "   " is blank)"},
        {{"register", "k", "sshd"},
         R"(vornsshctl register k sshd: the value "sshd" occurs in every daemon process's title)"},
        {{"register", "k", "@notty"},
         R"(vornsshctl register k @notty: the value "@notty" occurs in every daemon process's title)"},
        {{"register", "rsync", "x\"\nshell=\"bob"},
         R"(vornsshctl register rsync x"\x0Ashell="bob: the value "x"\x0Ashell="bob" holds '"')"},
        {{"register", "k", "a\x1b[2J"},
         R"(vornsshctl register k a\x1B[2J: the value "a\x1B[2J" holds a control character)"},
        {{"port", "set", "0"}, R"(vornsshctl port set 0: port 0 is outside 1 to 65535)"},
        {{"port", "set", "65536"}, R"(vornsshctl port set 65536: port 65536 is outside 1 to 65535)"},
        {{"conf", "set", "--port", "0"}, R"(vornsshctl conf set --port 0: port 0 is outside 1 to 65535)"},
        {{"conf", "set", "--ciphers", "aes128-ctr PermitRootLogin"},
         R"(vornsshctl conf set --ciphers aes128-ctr PermitRootLogin: --ciphers "aes128-ctr PermitRootLogin" holds a blank)"},
        {{"conf", "set", "--kex", "a\nPermitRootLogin yes"},
         R"(vornsshctl conf set --kex a\x0APermitRootLogin yes: --kex "a\x0APermitRootLogin yes" holds a control character)"},
        {{"conf", "set", "--macs", "hmac-sha2-512#x"},
         R"(vornsshctl conf set --macs hmac-sha2-512#x: --macs "hmac-sha2-512#x" holds '#')"},
        {{"conf", "set", "--macs", "a\\b"}, R"(vornsshctl conf set --macs a\\b: --macs "a\\b" holds '\')"},
        {{"conf", "set", "--ciphers", "'aes'"}, R"(vornsshctl conf set --ciphers 'aes': --ciphers "'aes'" holds ''')"},
        {{"conf", "set", "--ciphers", "a\"b"}, R"(vornsshctl conf set --ciphers a"b: --ciphers "a"b" holds '"')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const CommandResult run = Ctl(c.args);
        EXPECT_EQ(run.errors, c.line + " (see vornsshctl --help)\n");
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.output, "");
        // Checked inside the loop, so a line logged by the library is reported under the case that
        // caused it.
        EXPECT_TRUE(TakeLogLines().empty());
    }
    EXPECT_EQ(ReadFile(kReference), "shell=\"alice\"\n");
    // Compared with the copy taken after the port was stored, so the refused ports 0 and 65536
    // must not have replaced 2022.
    EXPECT_EQ(ReadFile("/etc/vorninfo.conf"), settings);
    EXPECT_EQ(ReadFile("/etc/ssh/sshd_config"), StockSshdConfig());
}

// Commands that change something say that they need root; reading ones work for everyone.
TEST_F(CliTest, ChangesNeedRootAndSayIt) {
    ExpectSuccess(Ctl({"register", "shell", "alice"}));
    const std::string reference = ReadFile(kReference);
    // Every row is well formed, because a wrong word would give status 2 and a usage line instead
    // of the message about root. "--dry-run" is among them: it needs root although its name
    // promises no change. A new command that changes something belongs here.
    const std::vector<std::vector<std::string>> changes = {
        {"register", "x", "bob"},
        {"unregister", "shell"},
        {"kill", "shell"},
        {"reload", "shell"},
        {"port", "set", "2200"},
        {"start"},
        {"stop"},
        {"restart"},
        {"conf", "set", "--ciphers", "aes128-ctr"},
        {"conf", "set", "--port", "2200"},
        {"conf", "set", "--ciphers", "aes128-ctr", "--try", "30"},
        {"confirm"},
        {"try-restore"},
        {"try-discard"},
        {"try-expire", "--boot"},
        {"conf", "set", "--ciphers", "aes128-ctr", "--dry-run"},
    };
    for (const std::vector<std::string>& args : changes) {
        // The error line begins with the command as it was typed. No word in the table needs
        // escaping, so joining the words with blanks gives exactly that text.
        std::string shown = "vornsshctl";
        for (const std::string& arg : args) shown += " " + arg;
        SCOPED_TRACE(shown);
        const CommandResult run = CtlAsNobody(args);
        EXPECT_EQ(run.errors, shown + ": failed: must be run as root\n");
        // Status 1 marks a correct command that failed; status 2 is kept for commands that are
        // wrongly written.
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.output, "");
    }
    EXPECT_TRUE(TakeLogLines().empty());  // the library was never asked
    EXPECT_EQ(ReadFile(kReference), reference);
    EXPECT_EQ(ReadFile("/etc/ssh/sshd_config"), StockSshdConfig());
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>> {{"list"}, {"port"}, {"conf"}, {"is-registered", "shell"}}) {
        SCOPED_TRACE(args[0]);
        // Success for "is-registered" means status 0, so an ordinary user gets the true answer
        // about alice's key and not just a run without an error.
        ExpectSuccess(CtlAsNobody(args));
    }
    EXPECT_EQ(CtlAsNobody({"list"}).output, "shell\talice\n");
}

// The global option --json may stand before the command as well as after it.
TEST_F(CliTest, JsonMayStandBeforeTheCommand) {
    ExpectSuccess(Ctl({"register", "shell", "alice"}));
    for (const char* verb : {"status", "list", "conf", "sessions"}) {
        SCOPED_TRACE(verb);
        const CommandResult before = Ctl({"--json", verb});
        ExpectSuccess(before);
        // Two separate runs are compared byte for byte. That works because nothing changes between
        // them: one client is registered and no session starts or ends.
        EXPECT_EQ(before.output, Ctl({verb, "--json"}).output);
        // The result is not used. The call is there to have the output parsed as JSON, since two
        // equal outputs could both be malformed.
        ParsedOutput(before);
    }
    // Even when --json itself is the mistake, or no command is recognised at all, the error still
    // comes as a document, because the option was given.
    ExpectJsonFailure(Ctl({"--json", "register", "x", "bob"}), 2,
                      "--json does not apply to \"register\" \\(see vornsshctl --help\\)");
    ExpectJsonFailure(Ctl({"--json"}), 2, "no command given \\(see vornsshctl --help\\)");
    ExpectJsonFailure(Ctl({"--json", "stauts"}), 2, "unknown command \"stauts\" \\(see vornsshctl --help\\)");
    // A failure of a reading command: its document, and the same line on standard error.
    ExpectJsonFailure(Ctl({"--json", "sessions", "carol"}), 1, "failed: \"carol\" is not registered");
    const JsonValue error = ParsedOutput(Ctl({"sessions", "carol", "--json"}))["error"];
    // The document splits the line into parts: "command" is the verb without its argument, and
    // "message" is the reason without the word "failed:" that precedes it on standard error.
    EXPECT_EQ(error["command"].text, "sessions");
    EXPECT_EQ(error["message"].text, "\"carol\" is not registered");
}

TEST_F(CliTest, HelpAndVersion) {
    const CommandResult overview = Ctl({"--help"});
    ExpectSuccess(overview);
    // The list of all verbs the overview must show. A new verb has to be added here, or its help
    // goes untested.
    const std::vector<std::string> verbs = {"status",      "list",       "is-registered", "register", "unregister",
                                            "sessions",    "kill",       "reload",        "port",     "start",
                                            "stop",        "restart",    "conf",          "confirm",  "try-restore",
                                            "try-discard", "try-expire", "check"};
    for (const std::string& verb : verbs) {
        // The line end, the two blanks and the blank after the verb tie the match to a whole entry
        // at the start of a line: "conf" is not found in "confirm", nor "register" in
        // "unregister".
        EXPECT_NE(overview.output.find("\n  " + verb + " "), std::string::npos) << verb;
        // The two ways of asking, "VERB --help" and "help VERB", must both succeed and begin with
        // the verb's usage line.
        for (const std::vector<std::string>& asked : {std::vector<std::string> {verb, "--help"}, {"help", verb}}) {
            const CommandResult help = Ctl(asked);
            ExpectSuccess(help);
            EXPECT_EQ(help.output.rfind("Usage: vornsshctl " + verb, 0), 0u) << help.output;
        }
    }
    const CommandResult version = Ctl({"--version"});
    ExpectSuccess(version);
    // VORNSSH_VERSION stands between two string literals and is joined to them by the compiler, so
    // the macro has to be a string literal itself.
    EXPECT_EQ(version.output, "vornsshctl " VORNSSH_VERSION " (libvornssh.so.7)\n");
    // Asking for help on "register" and the other changing verbs must not run them, so the
    // registry is still empty.
    EXPECT_EQ(ReadFile(kReference), "");
}

}  // namespace
}  // namespace vorntest
