// SPDX-License-Identifier: MIT
// The core library's key=value readers (VLIBCFileGetKeyValue, VLIBCFileGetPair) on any file.
// The input's first line is the key looked up, the rest the registry file
// "/usr/vorn/etc/sshd.reference". Both readers must agree with each other, and a value must
// always fit the caller's buffer, NUL included.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_sandbox.h"
#include "vorncore.h"

namespace {

constexpr char kReference[] = "/usr/vorn/etc/sshd.reference";
// Buffers exactly this large, on the heap, so that a byte written past one is caught.
constexpr int kBufferSizes[] = {1, 2, 16, 64, 128};

struct MapFree {
    void operator()(SzHash* map) const { VLIBCSzHashFree(map); }
};
struct ListFree {
    void operator()(SzList* list) const { VLIBCSzListFree(list); }
};

// Looks key up with every buffer size; expected is the whole value (null: the key is absent).
void ExpectLookUp(const char* key, const char* expected) {
    for (const int size : kBufferSizes) {
        const std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(size)]);
        std::memset(buffer.get(), 'X', static_cast<size_t>(size));
        const int found = VLIBCFileGetKeyValue(kReference, key, buffer.get(), size, 0);
        if (found != (expected != nullptr ? 1 : 0))
            vornfuzz::Finding("the two readers disagree on whether a key is present");
        if (strnlen(buffer.get(), static_cast<size_t>(size)) == static_cast<size_t>(size)) {
            vornfuzz::Finding("a value does not end within the buffer");
        }
        if (expected != nullptr &&
            std::string_view(expected).substr(0, static_cast<size_t>(size) - 1) != buffer.get()) {
            vornfuzz::Finding("the two readers disagree on a value");
        }
    }
}

}  // namespace

namespace vornfuzz {

const bool kTouchesFixedPaths = true;

std::vector<std::string> LargeSeeds() {
    const std::string big(kMiB, 'v');
    return {
        "shell\nshell=\"" + big + "\"\nsftpd=\"bob\"\n", "sftpd\n" + big + "=\"x\"\nsftpd=\"bob\"\n",
        "k\n# " + big + "\nk=v",  // no final line feed
        "k\nk=\"" + big,          // an opening quote that never closes
    };
}

}  // namespace vornfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t lineEnd = input.find('\n');
    const std::string key(input.substr(0, lineEnd));  // as C code passes it: up to a NUL
    const std::string_view file = lineEnd == std::string_view::npos ? std::string_view() : input.substr(lineEnd + 1);
    vornfuzz::WriteFixedFile(kReference, std::string(file));

    const std::unique_ptr<SzHash, MapFree> map(VLIBCSzHashAlloc(16));
    const std::unique_ptr<SzList, ListFree> keys(VLIBCSzListAlloc(16));
    if (!map || !keys) vornfuzz::Finding("cannot allocate");
    SzHash* raw = map.get();
    const int count = VLIBCFileGetPair(kReference, &raw);
    if (raw != map.get()) vornfuzz::Finding("the map moved");  // the implementation never moves it
    SzList* list = keys.get();
    if (count < 0 || VLIBCSzHashEnumKey(map.get(), &list) != count || list->nItem != count) {
        vornfuzz::Finding("the pairs of a readable file cannot be listed");
    }
    // Every key the map holds is found with the same value; keys holding a NUL cannot be asked
    // for through a C string and are skipped.
    for (int i = 0; i < count; ++i) {
        const char* name = VLIBCSzListGet(list, i);
        if (const char* value = VLIBCSzHashGetValue(map.get(), name)) ExpectLookUp(name, value);
    }
    ExpectLookUp(key.c_str(), VLIBCSzHashGetValue(map.get(), key.c_str()));
    return 0;
}
