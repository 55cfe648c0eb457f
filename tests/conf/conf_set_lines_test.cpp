// SPDX-License-Identifier: MIT
// Which old lines a rewrite drops: exactly those that split at blanks and tabs into two words
// whose first is one of the keywords being set, spelt exactly so. Every other byte stays.
#include <random>
#include <set>
#include <string>
#include <vector>

#include "conf_fixture.h"
#include "vornssh_shared.h"

namespace vorntest {
namespace {

class ConfSetLinesTest : public ConfTest {};

// The rule written out plainly, as the oracle: line holds its line end, if it has one.
bool Dropped(const std::string& line, const std::set<std::string>& keywords) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : line) {
        if (c == ' ' || c == '\t') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(word);
    return words.size() == 2 && keywords.count(words[0]) > 0;
}

// The record's keywords, and the lines the rewrite puts on top, in their order.
std::set<std::string> Keywords(const SSH_CONF& conf) {
    std::set<std::string> keywords;
    if (conf.ciphers[0] != '\0') keywords.insert("Ciphers");
    if (conf.kexAlgorithms[0] != '\0') keywords.insert("KexAlgorithms");
    if (conf.macs[0] != '\0') keywords.insert("MACs");
    return keywords;
}

std::string NewLines(const SSH_CONF& conf) {
    std::string top;
    if (conf.ciphers[0] != '\0') top += std::string("Ciphers ") + conf.ciphers + "\n";
    if (conf.kexAlgorithms[0] != '\0') top += std::string("KexAlgorithms ") + conf.kexAlgorithms + "\n";
    if (conf.macs[0] != '\0') top += std::string("MACs ") + conf.macs + "\n";
    return top;
}

// What the oracle says the file becomes.
std::string Rewritten(const std::string& before, const SSH_CONF& conf) {
    const std::set<std::string> keywords = Keywords(conf);
    std::string after = NewLines(conf);
    for (size_t begin = 0; begin < before.size();) {
        const size_t end = before.find('\n', begin);
        const size_t next = end == std::string::npos ? before.size() : end + 1;
        const std::string line = before.substr(begin, next - begin);
        if (!Dropped(line, keywords)) after += line;
        begin = next;
    }
    return after;
}

struct LineCase {
    const char* name;
    std::string line;  // with its line end, or the file's last bytes without one
    bool dropped;
};

TEST_F(ConfSetLinesTest, DropsExactlyTheTwoWordLinesOfTheKeywordsBeingSet) {
    const std::string longValue(100 * 1024, 'a');
    const LineCase cases[] = {
        {"plain", "Ciphers aes128-ctr\n", true},
        {"leading blanks", "   Ciphers aes128-ctr\n", true},
        {"leading tabs and blanks, tabs between", "\t \tCiphers\t\taes128-ctr\n", true},
        {"CR LF: the CR belongs to the second word", "Ciphers aes128-ctr\r\n", true},
        {"a blank before CR LF makes a third word", "Ciphers aes128-ctr \r\n", false},
        {"a blank before the line feed makes a third word", "Ciphers aes128-ctr \n", false},
        {"the keyword twice", "Ciphers Ciphers\n", true},
        {"the keyword as the second word", "Banner Ciphers\n", false},
        {"the keyword alone", "Ciphers\n", false},
        {"the keyword and blanks: the line feed is the second word", "  Ciphers \t\n", true},
        {"the keyword and blanks before CR LF", "Ciphers \r\n", true},
        {"the keyword as a prefix of the first word", "CiphersX aes128-ctr\n", false},
        {"the first word a prefix of the keyword", "Cipher aes128-ctr\n", false},
        {"a prefix of another keyword being set", "MACsX hmac-sha2-256\n", false},
        {"another letter case", "CIPHERS aes128-ctr\n", false},
        {"a keyword not being set", "KexAlgorithms curve25519-sha256\n", false},
        {"a vertical tab is no separator", "Ciphers\vaes128-ctr\n", false},
        {"a form feed before the keyword is part of it", "\fCiphers aes128-ctr\n", false},
        {"a CR inside the line is part of a word", "Ciphers\raes128-ctr\n", false},
        {"commented out", "#Ciphers aes128-ctr\n", false},
        {"a trailing comment", "Ciphers aes128-ctr #x\n", false},
        {"the daemon's '=' form", "Ciphers=aes128-ctr\n", false},
        {"bytes beyond ASCII", "Ciphers \xC3\xA4\xFF\n", true},
        {"a value of 100 KiB", "Ciphers " + longValue + "\n", true},
        {"a comment of 100 KiB", "# " + longValue + "\n", false},
        {"an empty line", "\n", false},
        {"a blank line", " \t \n", false},
        {"the last line without line feed", "Ciphers aes128-ctr", true},
        {"the last line without line feed, blanks after it", "Ciphers aes128-ctr \t", true},
        {"the last line: the keyword alone", "Ciphers", false},
    };
    const SSH_CONF conf = Record(22, kCiphers, "", kMacs);
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = "Port 22\n" + c.line;
        WriteFile(kSshdConfig, before);
        ASSERT_EQ(VORNServiceSSHConfSet(&conf), 0);
        const std::string after = NewLines(conf) + "Port 22\n" + (c.dropped ? "" : c.line);
        EXPECT_EQ(ReadFile(kSshdConfig), after);
        // vornsshctl's look at a change before it is made sees the same file.
        std::string preview;
        ASSERT_TRUE(vornssh::RewrittenConfig(before, conf, preview));
        EXPECT_EQ(preview, after);
        ASSERT_EQ(Dropped(c.line, Keywords(conf)), c.dropped) << "the oracle disagrees with the table";
    }
    EXPECT_EQ(Entries(kSshFolder), FolderWithConfig());
    ExpectLog({});
}

// Files made of pieces that sit near the rule's edges, against the oracle: every line, at every
// place in a file of thousands, longer than any buffer or not, with or without a last line feed.
TEST_F(ConfSetLinesTest, AgreesWithTheRuleOnGeneratedFiles) {
    const std::vector<std::string> starts = {"", " ", "\t", "  \t ", "#", "# ", "\f", "\r"};
    // The keywords come up often enough that every file holds lines to drop.
    const std::vector<std::string> firsts = {"Ciphers", "KexAlgorithms", "MACs",     "Ciphers", "KexAlgorithms",
                                             "MACs",    "ciphers",       "MACS",     "Cipher",  "CiphersX",
                                             "MACsec",  "Banner",        "Port",     "Match",   "C",
                                             "M",       "Kex",           "Ciphers=", ""};
    const std::vector<std::string> gaps = {" ", "\t", "  ", " \t", "\v", ""};
    const std::vector<std::string> seconds = {"aes128-ctr", "Ciphers", "hmac-sha2-256", "a,b", "\xC3\xA4", ""};
    const std::string longWord(70000, 'x');  // longer than a read or a stream buffer
    const std::vector<std::string> tails = {"", "", "", " ", "\t", " third", "\r", " \r", " #c", "="};
    const std::vector<std::string> ends = {"\n", "\n", "\n", "\r\n"};
    const auto pick = [](std::mt19937& random, const std::vector<std::string>& from) -> const std::string& {
        return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
    };
    const SSH_CONF records[] = {Record(22, kCiphers), Record(22, "", kKex), Record(22, kCiphers, kKex, kMacs),
                                Record(22)};
    for (unsigned seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        std::string before;
        const int lines = seed % 2 == 0 ? 3000 : 400;
        for (int i = 0; i < lines; ++i) {
            before += pick(random, starts) + pick(random, firsts) + pick(random, gaps) +
                      (i % 97 == 13 ? longWord : pick(random, seconds)) + pick(random, tails);
            if (i + 1 < lines || seed % 4 != 1) before += pick(random, ends);
        }
        for (const SSH_CONF& conf : records) {
            WriteFile(kSshdConfig, before);
            ASSERT_EQ(VORNServiceSSHConfSet(&conf), 0);
            const std::string after = ReadFile(kSshdConfig);
            const std::string expected = Rewritten(before, conf);
            if (!Keywords(conf).empty()) {
                ASSERT_LT(expected.size(), before.size() + NewLines(conf).size()) << "no line of the file is dropped";
            }
            ASSERT_EQ(after.size(), expected.size());
            ASSERT_TRUE(after == expected) << "the rewrite differs from the rule";
            std::string preview;
            ASSERT_TRUE(vornssh::RewrittenConfig(before, conf, preview));
            ASSERT_TRUE(preview == after) << "vornsshctl's look ahead differs from the rewrite";
        }
    }
    EXPECT_EQ(Entries(kSshFolder), FolderWithConfig());
    ExpectLog({});
}

}  // namespace
}  // namespace vorntest
