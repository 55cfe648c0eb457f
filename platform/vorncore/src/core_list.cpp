// SPDX-License-Identifier: MIT
// SzList: a growable array of owned C strings. Its layout is public, so it is managed with
// malloc/realloc/free only.
#include "core_private.h"

#include <climits>
#include <cstring>

namespace {

// Keeps copies of strings in an array that grows on demand; the list owns both the array and each
// string. An append makes room first and counts the new string last, so a failure leaves the
// existing items and count intact. Truncating, emptying and freeing share one helper. ListAppend
// expects a list that ListUsable accepts, since it does not check that itself.
constexpr int32_t kDefaultSize = 8;

// Keeps the array and its first from items; a from at or past nItem changes nothing.
void FreeItems(SzList* list, int32_t from) noexcept {
    for (int32_t i = from; i < list->nItem; ++i) {
        std::free(list->ppItem[i]);
        list->ppItem[i] = nullptr;
    }
    if (list->nItem > from) list->nItem = from;
}

}  // namespace

namespace vorncore {

// A null array passes only with no items, whatever nSize says; ListAppend then allocates it
// through realloc.
bool ListUsable(const SzList* list) noexcept {
    return list != nullptr && list->nItem >= 0 && list->nSize >= list->nItem &&
           (list->ppItem != nullptr || list->nItem == 0);
}

int ListAppend(SzList* list, std::string_view item) noexcept {
    if (list->nItem >= list->nSize || list->ppItem == nullptr) {
        int32_t size = list->nSize;
        // A full list of 3 slots grows to 8, one of 8 to 16; above INT32_MAX / 2 doubling would
        // overflow, so the size is capped.
        if (size < kDefaultSize) {
            size = kDefaultSize;
        } else if (size > INT32_MAX / 2) {
            size = INT32_MAX;
        } else {
            size *= 2;
        }
        // At INT32_MAX items the cap yields no new slot.
        if (size <= list->nItem) {
            VORNCORE_FAIL_NOMEM();
            return -1;
        }
        void* grown = std::realloc(static_cast<void*>(list->ppItem), static_cast<size_t>(size) * sizeof(char*));
        if (grown == nullptr) {
            VORNCORE_FAIL_NOMEM();
            return -1;
        }
        list->ppItem = static_cast<char**>(grown);
        list->nSize = size;
    }
    auto* copy = static_cast<char*>(std::malloc(item.size() + 1));
    if (copy == nullptr) {
        VORNCORE_FAIL_NOMEM();
        return -1;
    }
    if (!item.empty()) std::memcpy(copy, item.data(), item.size());
    copy[item.size()] = '\0';
    list->ppItem[list->nItem++] = copy;
    return 0;
}

void ListTruncate(SzList* list, int32_t count) noexcept { FreeItems(list, count); }

}  // namespace vorncore

extern "C" {

VLIBC_API SzList* VLIBCSzListAlloc(int size) noexcept {
    const int32_t slots = size < 1 ? kDefaultSize : size;
    auto* list = static_cast<SzList*>(std::malloc(sizeof(SzList)));
    if (list == nullptr) {
        VORNCORE_FAIL_NOMEM();
        return nullptr;
    }
    list->ppItem = static_cast<char**>(std::malloc(static_cast<size_t>(slots) * sizeof(char*)));
    if (list->ppItem == nullptr) {
        std::free(list);
        VORNCORE_FAIL_NOMEM();
        return nullptr;
    }
    list->nSize = slots;
    list->nItem = 0;
    return list;
}

VLIBC_API void VLIBCSzListFree(SzList* list) noexcept {
    if (list == nullptr) return;
    if (list->ppItem != nullptr) FreeItems(list, 0);
    std::free(static_cast<void*>(list->ppItem));
    std::free(list);
}

// The list still owns the string: the pointer is valid only until that item is freed.
VLIBC_API const char* VLIBCSzListGet(const SzList* list, int index) noexcept {
    if (list == nullptr || list->ppItem == nullptr || index < 0 || index >= list->nItem) {
        VORNCORE_FAIL_ARG();
        return nullptr;
    }
    return list->ppItem[index];
}

VLIBC_API void VLIBCSzListRemoveAll(SzList* list) noexcept {
    if (list == nullptr) {
        VORNCORE_FAIL_ARG();
        return;
    }
    if (list->ppItem != nullptr) FreeItems(list, 0);
    // Also resets a count that FreeItems did not touch, as with a null array.
    list->nItem = 0;
}

}  // extern "C"
