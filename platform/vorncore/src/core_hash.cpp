// SPDX-License-Identifier: MIT
// SzHash: a string map that remembers insertion order.
#include "core_private.h"

#include <climits>
#include <new>
#include <stdexcept>

namespace {

// Pairs live in entries in insertion order, and index maps a key to its position there: lookups go
// through index, listings walk entries. HashSet does the writing and may throw, so the C functions
// around it catch everything and record an error instead, as an exception leaving a noexcept
// function would end the process.
constexpr int kDefaultSize = 16;

}  // namespace

namespace vorncore {

void HashSet(SzHash& map, std::string_view key, std::string_view value) {
    // An existing key keeps its position: setting a, b and then a again still lists a, b.
    if (auto found = map.index.find(key); found != map.index.end()) {
        map.entries[found->second].second.assign(value);
        return;
    }
    if (map.entries.size() >= static_cast<size_t>(INT_MAX)) {  // positions are ints
        throw std::length_error("SzHash");
    }
    auto& entry = map.entries.emplace_back(key, value);
    // If index cannot take the key, the new pair is dropped again, so entries and index stay in
    // step; the caller still gets the exception.
    try {
        map.index.emplace(entry.first, map.entries.size() - 1);
    } catch (...) {
        map.entries.pop_back();
        throw;
    }
}

}  // namespace vorncore

extern "C" {

VLIBC_API SzHash* VLIBCSzHashAlloc(int size) noexcept {
    try {
        auto map = std::make_unique<SzHash>();
        map->index.reserve(static_cast<size_t>(size < 1 ? kDefaultSize : size));
        return map.release();
    } catch (const std::bad_alloc&) {
        VORNCORE_FAIL_NOMEM();
    } catch (...) {  // length_error for an absurd hint
        VORNCORE_FAIL_ARG();
    }
    return nullptr;
}

VLIBC_API void VLIBCSzHashFree(SzHash* map) noexcept { delete map; }

VLIBC_API int VLIBCSzHashSetValue(SzHash** map, const char* key, const char* value) noexcept {
    if (map == nullptr || *map == nullptr || key == nullptr || value == nullptr) {
        VORNCORE_FAIL_ARG();
        return -1;
    }
    try {
        vorncore::HashSet(**map, key, value);
        return 0;
    } catch (...) {
        // The length_error of a full map ends up here too, reported as out of memory.
        VORNCORE_FAIL_NOMEM();
        return -1;
    }
}

VLIBC_API const char* VLIBCSzHashGetValue(const SzHash* map, const char* key) noexcept {
    if (map == nullptr || key == nullptr) {
        VORNCORE_FAIL_ARG();
        return nullptr;
    }
    // An absent key gives null without recording an error; a null argument does record one.
    auto found = map->index.find(key);
    return found == map->index.end() ? nullptr : map->entries[found->second].second.c_str();
}

VLIBC_API int VLIBCGetLookDict(const SzHash* map, const char* key) noexcept {
    if (map == nullptr || key == nullptr) {
        VORNCORE_FAIL_ARG();
        return -1;
    }
    auto found = map->index.find(key);
    // The cast cannot overflow: HashSet stops at INT_MAX entries, so the highest position is
    // INT_MAX - 1.
    return found == map->index.end() ? -1 : static_cast<int>(found->second);
}

VLIBC_API int VLIBCSzHashEnumKey(const SzHash* map, SzList** keys) noexcept {
    if (map == nullptr || keys == nullptr || !vorncore::ListUsable(*keys)) {
        VORNCORE_FAIL_ARG();
        return -1;
    }
    vorncore::ListAppendScope scope(*keys);
    for (const auto& entry : map->entries) {
        if (vorncore::ListAppend(*keys, entry.first) != 0) return -1;
    }
    return scope.Commit();
}

}  // extern "C"
