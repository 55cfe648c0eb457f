// SPDX-License-Identifier: MIT
// Key=value files: reading given text, in a scratch folder of /tmp. Needs neither root nor the
// sandbox: it runs in every build, a package build's unprivileged test step included.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "core_test_util.h"
#include "sandbox.h"
#include "vorncore.h"

namespace {

using coretest::CoreKeyValue;
using coretest::HashPtr;
using coretest::Items;
using coretest::ListPtr;

// ---- Reading ---------------------------------------------------------------------------

TEST_F(CoreKeyValue, GetParsesEntries) {
    // With found 0 the value column is "", because the buffer must be emptied as well. With 1 it
    // is the value after blanks and one pair of quotes are removed.
    struct Case {
        const char* name;
        std::string content;
        int found;
        std::string value;
    };
    // A comment line of 102403 bytes: two leading characters, 102400 signs and the line end. A
    // reader that took lines in fixed pieces could mistake a later piece for a line of its own and
    // miss the entry that follows.
    const std::string longLine = "# " + std::string(100 * 1024, '#') + "\n";
    // Quotes go only as a pair and only once: k=""v"" yields "v" with its inner quotes, while the
    // single character in k=" cannot be both ends of a pair and stays. Blanks are trimmed before
    // the quotes are looked at, so those inside the quotes survive.
    const Case cases[] = {
        {"plain", "k=v\n", 1, "v"},
        {"quoted", "k=\"v\"\n", 1, "v"},
        {"empty quotes", "k=\"\"\n", 1, ""},
        {"empty value", "k=\n", 1, ""},
        {"blanks around key and value", " k = \"v\" \n", 1, "v"},
        {"tab indented", "\tk\t=\tv\t\n", 1, "v"},
        {"blanks inside quotes kept", "k=\" v \"\n", 1, " v "},
        {"inner blanks kept", "k = two words \n", 1, "two words"},
        {"opening quote only", "k=\"v\n", 1, "\"v"},
        {"closing quote only", "k=v\"\n", 1, "v\""},
        {"lone quote", "k=\"\n", 1, "\""},
        {"one pair of quotes removed", "k=\"\"v\"\"\n", 1, "\"v\""},
        {"equals in value", "k=a=b\n", 1, "a=b"},
        {"crlf line", "k=v\r\n", 1, "v"},
        {"no line end", "a=1\nk=v", 1, "v"},
        {"first of duplicates wins", "k=first\nk=second\n", 1, "first"},
        {"after a long line", longLine + "k=v\n", 1, "v"},
        {"comment", "#k=v\n", 0, ""},
        {"indented comment", "  # k=v\n", 0, ""},
        {"key with k as prefix", "kk=1\n", 0, ""},
        {"key with k as suffix", "kk=1\nak=2\n", 0, ""},
        {"other case", "K=1\n", 0, ""},
        {"blank inside key", "k k=1\n", 0, ""},
        {"no equals", "k\nk v\n", 0, ""},
        {"empty file", "", 0, ""},
        {"comment before entry", "#k=old\nk=new\n", 1, "new"},
    };
    const std::string path = Path("get.conf");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vorntest::WriteFile(path, c.content);
        // The junk proves that the call writes the buffer even when it finds nothing; an untouched
        // buffer would fail the comparison with "".
        char buf[64] = "junk";
        // Clearing the last error first means that the not-found code checked below was set by
        // this call and not by the row before.
        VLIBCErrSetEx(VLIBC_ERR_NONE, "", 0);
        EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), "k", buf, sizeof buf, 0), c.found);
        EXPECT_EQ(std::string(buf), c.value);
        if (c.found == 0) {
            EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_NOTFOUND);
        }
    }
}

TEST_F(CoreKeyValue, GetCutsToBufferSize) {
    const std::string path = Path("long.conf");
    const std::string value(100 * 1024, 'v');
    vorntest::WriteFile(path, "k=\"" + value + "\"\n");

    // Sixteen bytes take 15 characters and the terminator. The result is still 1, so a caller
    // cannot tell a cut value from a whole one by the return value.
    char small[16];
    EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), "k", small, sizeof small, 0), 1);
    EXPECT_EQ(std::string(small), value.substr(0, sizeof small - 1));

    // A buffer of one byte has room for the terminator alone; the x must be overwritten, and the
    // key still counts as found.
    char one[1] = {'x'};
    EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), "k", one, sizeof one, 0), 1);
    EXPECT_EQ(one[0], '\0');

    // 102401 bytes fit the 102400 characters and the terminator exactly. The quotes in the file
    // must not count against the size, or the last characters would be lost.
    std::vector<char> large(value.size() + 1);
    EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), "k", large.data(), static_cast<int>(large.size()), 0), 1);
    EXPECT_EQ(std::string(large.data()), value);
}

// A missing file gives the same answer as a missing key: 0, an empty buffer and the not-found
// code. Negative results are kept for calls that could not be carried out.
TEST_F(CoreKeyValue, GetOfMissingFileIsNotFound) {
    char buf[16] = "junk";
    VLIBCErrSetEx(VLIBC_ERR_NONE, "", 0);
    EXPECT_EQ(VLIBCFileGetKeyValue(Path("missing.conf").c_str(), "k", buf, sizeof buf, 0), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_NOTFOUND);
}

// A folder stands in for the unreadable file because it can be opened for reading but not read.
// Permission bits would not do, since root reads past them.
TEST_F(CoreKeyValue, GetOfUnreadableFileIsReadError) {
    char buf[16] = "junk";
    VLIBCErrSetEx(VLIBC_ERR_NONE, "", 0);
    errno = 0;
    EXPECT_LT(VLIBCFileGetKeyValue(dir_.c_str(), "k", buf, sizeof buf, 0), 0);  // a folder
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_READ);
    EXPECT_EQ(errno, EISDIR);
}

TEST_F(CoreKeyValue, GetRejectsBadArguments) {
    // The file holds the key that the rows ask for, so a call that overlooked its one bad argument
    // would find the entry and return 1 instead of failing.
    const std::string path = Path("args.conf");
    vorntest::WriteFile(path, "k=v\n");
    char buf[16];
    struct Case {
        const char* name;
        const char* path;
        const char* key;
        char* buf;
        int size;
        int flags;
    };
    const Case cases[] = {
        {"null path", nullptr, "k", buf, sizeof buf, 0},
        {"null key", path.c_str(), nullptr, buf, sizeof buf, 0},
        {"null buffer", path.c_str(), "k", nullptr, sizeof buf, 0},
        {"size 0", path.c_str(), "k", buf, 0, 0},
        {"negative size", path.c_str(), "k", buf, -1, 0},
        {"flags", path.c_str(), "k", buf, sizeof buf, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VLIBCErrSetEx(VLIBC_ERR_NONE, "", 0);
        EXPECT_LT(VLIBCFileGetKeyValue(c.path, c.key, c.buf, c.size, c.flags), 0);
        EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_ARG);
    }
}

// Every line of the key, as the removal of the key takes them all away: the same lines that
// the single-value reader sees, duplicates included, in the file's order.
TEST_F(CoreKeyValue, GetValuesTakesEveryLineOfTheKey) {
    const std::string path = Path("values.conf");
    // Of these eight lines four count. The comment, kk, K and the last line, a bare k without an
    // equals sign, are passed over; k= counts with an empty value, and the carriage return after
    // "a=b" is dropped.
    vorntest::WriteFile(path, "k=first\n#k=comment\nkk=other\n  k = \"second\"  \nK=case\nk=\nk=\"a=b\"\r\nk");
    ListPtr values(VLIBCSzListAlloc(0));
    SzList* raw = values.get();
    ASSERT_EQ(VLIBCFileGetKeyValues(path.c_str(), "k", &raw), 4);
    EXPECT_EQ(Items(raw), (std::vector<std::string> {"first", "second", "", "a=b"}));

    VLIBCErrSetEx(VLIBC_ERR_NONE, "", 0);
    EXPECT_EQ(VLIBCFileGetKeyValues(path.c_str(), "absent", &raw), 0);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_NOTFOUND);
    EXPECT_EQ(VLIBCFileGetKeyValues(Path("missing.conf").c_str(), "k", &raw), 0);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_NOTFOUND);
    EXPECT_LT(VLIBCFileGetKeyValues(dir_.c_str(), "k", &raw), 0);  // a folder
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_READ);
    // Each call has one null argument and is otherwise valid, so the argument error can only come
    // from that null.
    for (const auto& [name, call] : std::vector<std::pair<const char*, std::function<int()>>> {
             {"null path", [&] { return VLIBCFileGetKeyValues(nullptr, "k", &raw); }},
             {"null key", [&] { return VLIBCFileGetKeyValues(path.c_str(), nullptr, &raw); }},
             {"null list address", [&] { return VLIBCFileGetKeyValues(path.c_str(), "k", nullptr); }},
         }) {
        SCOPED_TRACE(name);
        VLIBCErrSetEx(VLIBC_ERR_NONE, "", 0);
        EXPECT_LT(call(), 0);
        EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_ARG);
    }
    EXPECT_EQ(Items(raw), (std::vector<std::string> {"first", "second", "", "a=b"})) << "failed calls appended nothing";
}

TEST_F(CoreKeyValue, GetPairTakesFirstLineOfEveryKey) {
    const std::string path = Path("pairs.conf");
    vorntest::WriteFile(path,
                        "# comment=1\n"
                        "a=1\n"
                        "  b = \"two\"  \n"
                        "\n"
                        "c=\n"
                        "a=duplicate\n"
                        "no equals here\n"
                        "B=case\n"
                        "b=second\n"
                        "d=\"x=y\"");
    HashPtr map(VLIBCSzHashAlloc(0));
    SzHash* raw = map.get();
    // One entry that the file lacks and one that it also holds: the first must survive the read,
    // and the second must give way to the file's value.
    ASSERT_EQ(VLIBCSzHashSetValue(&raw, "before", "kept"), 0);
    ASSERT_EQ(VLIBCSzHashSetValue(&raw, "a", "from the caller"), 0);
    // The five are a, b, c, B and d. The second a and the second b are not counted, nor are the
    // comment, the blank line and the line without an equals sign.
    ASSERT_EQ(VLIBCFileGetPair(path.c_str(), &raw), 5);
    // The calls take the address of raw and may have changed it, so the owner must take it over
    // again. The old pointer is released first, as reset would otherwise free a table that raw may
    // still point to.
    map.release();
    map.reset(raw);

    const std::map<std::string, std::string> expected = {{"before", "kept"}, {"a", "1"},    {"b", "two"},
                                                         {"c", ""},          {"B", "case"}, {"d", "x=y"}};
    for (const auto& [key, value] : expected) {
        SCOPED_TRACE(key);
        ASSERT_NE(VLIBCSzHashGetValue(raw, key.c_str()), nullptr);
        EXPECT_EQ(VLIBCSzHashGetValue(raw, key.c_str()), value);
    }
    ListPtr keys(VLIBCSzListAlloc(0));
    SzList* keyList = keys.get();
    ASSERT_EQ(VLIBCSzHashEnumKey(raw, &keyList), 6);
    const std::vector<std::string> order = Items(keyList);
    // Replacing a value keeps the key's place: a stays second, where the caller put it, and the
    // new keys follow in the order of their first lines in the file.
    EXPECT_EQ(order, (std::vector<std::string> {"before", "a", "b", "c", "B", "d"}));
    EXPECT_EQ(VLIBCGetLookDict(raw, "a"), 1);
}

TEST_F(CoreKeyValue, GetPairOfMissingFileAddsNothing) {
    HashPtr map(VLIBCSzHashAlloc(0));
    SzHash* raw = map.get();
    // No file means no pairs, which is a result of 0 and not a failure; the table stays as empty
    // as it was.
    EXPECT_EQ(VLIBCFileGetPair(Path("missing.conf").c_str(), &raw), 0);
    ListPtr keys(VLIBCSzListAlloc(0));
    SzList* keyList = keys.get();
    EXPECT_EQ(VLIBCSzHashEnumKey(raw, &keyList), 0);

    // The address is valid but the table behind it is null. The same missing path gave 0 above, so
    // the negative result here comes from the null table.
    SzHash* none = nullptr;
    VLIBCErrSetEx(VLIBC_ERR_NONE, "", 0);
    EXPECT_LT(VLIBCFileGetPair(Path("missing.conf").c_str(), &none), 0);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_ARG);
    VLIBCErrSetEx(VLIBC_ERR_NONE, "", 0);
    EXPECT_LT(VLIBCFileGetPair(nullptr, &raw), 0);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_ARG);
}

}  // namespace
