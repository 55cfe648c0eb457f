// SPDX-License-Identifier: MIT
// SzList and SzHash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_test_util.h"
#include "vorncore.h"

namespace {

using coretest::HashPtr;
using coretest::Items;
using coretest::ListPtr;

// Returns the map's keys in the order the enumeration gives them. The list starts empty, so the
// returned count has to equal its length. Items copies the keys into strings before the ListPtr
// frees the list on return.
std::vector<std::string> Keys(const SzHash* map) {
    ListPtr list(VLIBCSzListAlloc(0));
    SzList* raw = list.get();
    const int count = VLIBCSzHashEnumKey(map, &raw);
    EXPECT_EQ(count, raw->nItem);
    return Items(raw);
}

// A size hint of 0 must still give a usable list with room for at least one item.
TEST(CoreList, GrowsAndIndexesWithinRange) {
    ListPtr list(VLIBCSzListAlloc(0));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->nItem, 0);
    EXPECT_GE(list->nSize, 1);

    // The text ends with a blank, "item98 item99 ", so the count of 100 also shows that a trailing
    // separator adds no empty item.
    std::string text;
    for (int i = 0; i < 100; ++i) text += "item" + std::to_string(i) + " ";
    SzList* raw = list.get();
    ASSERT_EQ(VLIBCStrTok(text.c_str(), " ", &raw), 100);
    // Growth must keep the SzList at its address, because the ListPtr still owns the pointer it
    // got at allocation.
    ASSERT_EQ(raw, list.get());
    EXPECT_EQ(list->nItem, 100);
    EXPECT_GE(list->nSize, 100);
    EXPECT_STREQ(VLIBCSzListGet(list.get(), 0), "item0");
    EXPECT_STREQ(VLIBCSzListGet(list.get(), 99), "item99");

    // With 100 items the valid indexes are 0 to 99, so 100 is the first one past the end. The
    // error state is cleared in each round, so that the argument error can only come from this
    // call.
    for (int index : {-1, 100, 1000}) {
        SCOPED_TRACE(index);
        VLIBCErrSetEx(VLIBC_ERR_NONE, "", 0);
        EXPECT_EQ(VLIBCSzListGet(list.get(), index), nullptr);
        EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_ARG);
    }
    EXPECT_EQ(VLIBCSzListGet(nullptr, 0), nullptr);

    // Emptying the list puts even index 0 out of range, yet the list stays usable: the next token
    // becomes its only item.
    VLIBCSzListRemoveAll(list.get());
    EXPECT_EQ(list->nItem, 0);
    EXPECT_EQ(VLIBCSzListGet(list.get(), 0), nullptr);
    ASSERT_EQ(VLIBCStrTok("again", " ", &raw), 1);
    EXPECT_EQ(Items(list.get()), std::vector<std::string> {"again"});

    // There is nothing to compare here; the call only has to return.
    VLIBCSzListFree(nullptr);
}

// The four keys differ only in case, in a trailing blank or in being empty. Each must keep its own
// value, so no key may be folded, trimmed or refused.
TEST(CoreHash, KeysCompareExactly) {
    HashPtr map(VLIBCSzHashAlloc(0));
    ASSERT_NE(map, nullptr);
    SzHash* raw = map.get();
    ASSERT_EQ(VLIBCSzHashSetValue(&raw, "Key", "upper"), 0);
    ASSERT_EQ(VLIBCSzHashSetValue(&raw, "key", "lower"), 0);
    ASSERT_EQ(VLIBCSzHashSetValue(&raw, "key ", "blank"), 0);
    ASSERT_EQ(VLIBCSzHashSetValue(&raw, "", "empty"), 0);
    // Setting a value takes the address of the map pointer and so may change it. The owner
    // therefore lets go of its old pointer before taking over raw; a plain reset(raw) would free
    // the old pointer, which is the live map itself when nothing moved.
    map.release();
    map.reset(raw);

    EXPECT_STREQ(VLIBCSzHashGetValue(raw, "Key"), "upper");
    EXPECT_STREQ(VLIBCSzHashGetValue(raw, "key"), "lower");
    EXPECT_STREQ(VLIBCSzHashGetValue(raw, "key "), "blank");
    EXPECT_STREQ(VLIBCSzHashGetValue(raw, ""), "empty");
    // "KEY" matches neither "Key" nor "key": the value lookup gives null and the position lookup
    // gives -1.
    EXPECT_EQ(VLIBCSzHashGetValue(raw, "KEY"), nullptr);
    EXPECT_EQ(VLIBCGetLookDict(raw, "KEY"), -1);
    EXPECT_EQ(Keys(raw), (std::vector<std::string> {"Key", "key", "key ", ""}));
}

TEST(CoreHash, InsertionOrderSurvivesReplaceAndGrowth) {
    HashPtr map(VLIBCSzHashAlloc(2));
    SzHash* raw = map.get();
    ASSERT_EQ(VLIBCSzHashSetValue(&raw, "c", "1"), 0);
    ASSERT_EQ(VLIBCSzHashSetValue(&raw, "a", "2"), 0);
    ASSERT_EQ(VLIBCSzHashSetValue(&raw, "b", "3"), 0);
    // Setting "a" again must change its value only. It stays at position 1 and adds no second key,
    // which the positions and the key count below confirm.
    ASSERT_EQ(VLIBCSzHashSetValue(&raw, "a", "replaced"), 0);
    // Far past the hint, so that the map has to grow under the keys it holds.
    for (int i = 0; i < 2000; ++i) {
        const std::string key = "k" + std::to_string(i);
        ASSERT_EQ(VLIBCSzHashSetValue(&raw, key.c_str(), std::to_string(i).c_str()), 0);
    }
    map.release();
    map.reset(raw);

    EXPECT_STREQ(VLIBCSzHashGetValue(raw, "a"), "replaced");
    EXPECT_EQ(VLIBCGetLookDict(raw, "c"), 0);
    EXPECT_EQ(VLIBCGetLookDict(raw, "a"), 1);
    EXPECT_EQ(VLIBCGetLookDict(raw, "b"), 2);
    // A step of 97 samples the keys from k0 to k1940. The keys c, a and b hold positions 0 to 2,
    // so key k<i> sits at 3 + i; k97, for example, is at 100.
    for (int i = 0; i < 2000; i += 97) {
        const std::string key = "k" + std::to_string(i);
        SCOPED_TRACE(key);
        EXPECT_EQ(VLIBCGetLookDict(raw, key.c_str()), 3 + i);
        EXPECT_EQ(VLIBCSzHashGetValue(raw, key.c_str()), std::to_string(i));
    }

    // EnumKey appends after what the list already holds.
    ListPtr list(VLIBCSzListAlloc(1));
    SzList* keys = list.get();
    ASSERT_EQ(VLIBCStrTok("first", " ", &keys), 1);
    // The result counts the keys appended, 3 + 2000 = 2003, not the length of the list, which is
    // 2004 with "first" in front.
    ASSERT_EQ(VLIBCSzHashEnumKey(raw, &keys), 2003);
    ASSERT_EQ(keys, list.get());
    const std::vector<std::string> items = Items(keys);
    ASSERT_EQ(items.size(), 2004u);
    EXPECT_EQ((std::vector<std::string>(items.begin(), items.begin() + 5)),
              (std::vector<std::string> {"first", "c", "a", "b", "k0"}));
    EXPECT_EQ(items.back(), "k1999");
}

TEST(CoreHash, NullArgumentsAreArgumentErrors) {
    HashPtr map(VLIBCSzHashAlloc(0));
    SzHash* raw = map.get();
    // Some functions take a pointer to a pointer, so null can come in two forms: no pointer at
    // all, or a valid pointer to a null map or list. The variables none and noList supply the
    // second form.
    SzHash* none = nullptr;
    ListPtr list(VLIBCSzListAlloc(0));
    SzList* keys = list.get();
    SzList* noList = nullptr;

    // Each call is evaluated in order so that the error state can be checked after it.
    auto check = [](const char* what, auto call) {
        SCOPED_TRACE(what);
        VLIBCErrSetEx(VLIBC_ERR_NONE, "", 0);
        EXPECT_TRUE(call());
        EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_ARG);
    };
    check("set, null map pointer", [&] { return VLIBCSzHashSetValue(nullptr, "k", "v") < 0; });
    check("set, null map", [&] { return VLIBCSzHashSetValue(&none, "k", "v") < 0; });
    check("set, null key", [&] { return VLIBCSzHashSetValue(&raw, nullptr, "v") < 0; });
    check("set, null value", [&] { return VLIBCSzHashSetValue(&raw, "k", nullptr) < 0; });
    check("get, null map", [&] { return VLIBCSzHashGetValue(nullptr, "k") == nullptr; });
    check("get, null key", [&] { return VLIBCSzHashGetValue(raw, nullptr) == nullptr; });
    check("look, null map", [&] { return VLIBCGetLookDict(nullptr, "k") == -1; });
    check("look, null key", [&] { return VLIBCGetLookDict(raw, nullptr) == -1; });
    check("enum, null map", [&] { return VLIBCSzHashEnumKey(nullptr, &keys) < 0; });
    check("enum, null list pointer", [&] { return VLIBCSzHashEnumKey(raw, nullptr) < 0; });
    check("enum, null list", [&] { return VLIBCSzHashEnumKey(raw, &noList) < 0; });
    // None of the failed calls may have swapped the map, stored a key or added to the list.
    EXPECT_EQ(raw, map.get());
    EXPECT_EQ(VLIBCGetLookDict(raw, "k"), -1);  // no failed set stored anything
    EXPECT_EQ(keys->nItem, 0);
}

}  // namespace
