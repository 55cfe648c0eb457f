/* SPDX-License-Identifier: MIT */
// What more than one of the core library's tests needs: owners for lists and maps, a list's
// items, waiting for a child, and fixtures that give each test a known umask and clean files.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "sandbox.h"
#include "vorncore.h"

namespace coretest {

struct ListFree {
    void operator()(SzList* list) const { VLIBCSzListFree(list); }
};
struct HashFree {
    void operator()(SzHash* map) const { VLIBCSzHashFree(map); }
};
using ListPtr = std::unique_ptr<SzList, ListFree>;
using HashPtr = std::unique_ptr<SzHash, HashFree>;

// The list's items, in order. It reads the public fields (callers may) rather than calling
// VLIBCSzListGet, so that what a test checks does not hang on a function under test.
inline std::vector<std::string> Items(const SzList* list) {
    std::vector<std::string> items;
    for (int i = 0; i < list->nItem; ++i) items.emplace_back(list->ppItem[i]);
    return items;
}

// Waits for the child pid to end and returns its exit status (-1 when it did not exit).
inline int Wait(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs every test under umask 022, whatever the caller's, so that the modes the library gives
// the files it creates can be checked exactly; the caller's umask is put back afterwards.
class UmaskTest : public testing::Test {
protected:
    void SetUp() override { oldMask_ = umask(022); }
    void TearDown() override { umask(oldMask_); }

private:
    mode_t oldMask_ = 022;
};

// A fresh scratch folder, /tmp/<prefix>.XXXXXX, for each test; removed with all it holds.
class ScratchFolderTest : public UmaskTest {
protected:
    explicit ScratchFolderTest(std::string prefix) : prefix_(std::move(prefix)) {}

    void SetUp() override {
        UmaskTest::SetUp();
        std::string name = "/tmp/" + prefix_ + ".XXXXXX";
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        dir_ = name;
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
        UmaskTest::TearDown();
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;

private:
    std::string prefix_;
};

// For tests of the library's fixed paths (the settings file, the lock folder): these exist
// only inside the sandbox, and each test starts with them as a fresh system has them.
class LibraryFilesTest : public UmaskTest {
protected:
    void SetUp() override {
        UmaskTest::SetUp();
        vorntest::ResetLibraryFiles();
    }
};

// Key=value files in a scratch folder; Get gives a key's value as the reader returns it.
class CoreKeyValue : public coretest::ScratchFolderTest {
protected:
    CoreKeyValue() : ScratchFolderTest("vorncore-kv") {}

    // The value of key in the file, or "<absent>".
    std::string Get(const std::string& path, const char* key) {
        char buf[256];
        const int found = VLIBCFileGetKeyValue(path.c_str(), key, buf, sizeof buf, 0);
        EXPECT_GE(found, 0);
        return found == 1 ? buf : "<absent>";
    }
};

}  // namespace coretest
