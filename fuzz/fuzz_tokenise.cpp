// SPDX-License-Identifier: MIT
// The core library's tokeniser (VLIBCStrTok), with the trim and the lowercasing that the
// configuration reader applies to the same lines. The input's first byte tells how many of the
// next bytes are delimiters; the rest is the text. Results are checked against plain models.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_sandbox.h"
#include "vorncore.h"

namespace {

struct ListFree {
    void operator()(SzList* list) const { VLIBCSzListFree(list); }
};

// Mirrors strtok: runs of delimiters yield no empty tokens, so "a,,b" split at "," gives "a" and
// "b". With an empty delimiter set nothing ends a token, and the whole non-empty text is one.
std::vector<std::string> ModelTokens(std::string_view text, std::string_view delimiters) {
    std::vector<std::string> tokens;
    for (size_t at = 0; at < text.size();) {
        at = text.find_first_not_of(delimiters, at);
        if (at == std::string_view::npos) break;
        const size_t stop = text.find_first_of(delimiters, at);
        tokens.emplace_back(text.substr(at, stop == std::string_view::npos ? std::string_view::npos : stop - at));
        // After the last token stop is npos, which is not below text.size(), so the loop ends
        // here.
        at = stop;
    }
    return tokens;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Neither string may hold a NUL: the library stops at the first one, while the model reads the
// full length.
void CheckTokens(const std::string& text, const std::string& delimiters) {
    // One slot, which "kept" fills, so the first token of the text needs the list to grow.
    const std::unique_ptr<SzList, ListFree> list(VLIBCSzListAlloc(1));
    if (!list) vornfuzz::Finding("cannot allocate");
    // The library takes a pointer to the pointer; list still owns the object, hence the checks
    // that raw never differs from it.
    SzList* raw = list.get();
    // Tokens are appended after what the list holds.
    const std::string before(text);
    if (VLIBCStrTok("kept", "", &raw) != 1 || raw != list.get()) vornfuzz::Finding("cannot put the first item");
    const int count = VLIBCStrTok(text.c_str(), delimiters.c_str(), &raw);
    if (raw != list.get()) vornfuzz::Finding("the list moved");
    if (text != before) vornfuzz::Finding("the text changed");
    const std::vector<std::string> expected = ModelTokens(text, delimiters);
    if (count != static_cast<int>(expected.size()) || list->nItem != count + 1) vornfuzz::Finding("wrong token count");
    if (std::strcmp(VLIBCSzListGet(list.get(), 0), "kept") != 0) vornfuzz::Finding("an earlier item changed");
    for (int i = 0; i < count; ++i) {
        if (expected[static_cast<size_t>(i)] != VLIBCSzListGet(list.get(), i + 1))
            vornfuzz::Finding("a token and its model differ");
    }
}

// The model walks all of text, so text must hold no NUL, at which both library calls stop.
void CheckTrimAndLower(const std::string& text) {
    std::string trimmed(text);
    const int length = VLIBCStrTrimSpace(trimmed.data(), 0);
    std::string_view expected(text);
    while (!expected.empty() && IsSpace(expected.front())) expected.remove_prefix(1);
    while (!expected.empty() && IsSpace(expected.back())) expected.remove_suffix(1);
    // Trimming in place leaves trimmed.size() as it was; only c_str(), read up to the new NUL,
    // shows the result.
    if (length != static_cast<int>(expected.size()) || std::string_view(trimmed.c_str()) != expected) {
        vornfuzz::Finding("the trim and its model differ");
    }
    std::string lowered(text);
    // The range comes from the text's own first two bytes. For "CIPHER", 67 % 7 gives start 4 and
    // 73 % 8 gives span 1, so only the 'E' is lowered. start may equal the length, which points at
    // the NUL, and a span of 0 means up to the end.
    const int start = text.empty() ? 0 : static_cast<unsigned char>(text[0]) % (text.size() + 1);
    const int span = text.size() < 2 ? 0 : static_cast<unsigned char>(text[1]) % 8;
    if (VLIBCStrCaseLower(lowered.data(), start, 0, span) != 0) vornfuzz::Finding("lowercasing a valid range failed");
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool inRange = i >= static_cast<size_t>(start) && (span < 1 || i < static_cast<size_t>(start + span));
        const char want = inRange && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (lowered[i] != want) vornfuzz::Finding("lowercasing changed the wrong bytes");
    }
}

}  // namespace

namespace vornfuzz {

// External linkage comes from the header's extern declaration; a namespace-scope const is
// otherwise local to its file, and the replay could not link to it.
const bool kTouchesFixedPaths = false;

std::vector<std::string> LargeSeeds() {
    std::string words;
    while (words.size() < kMiB) words += "Ciphers\taes128-ctr ";
    // Each seed opens with its delimiter count. The last one needs the explicit length 1, since a
    // "\0" taken as a C string would be empty and the count byte lost.
    return {
        std::string("\2 \t") + words,
        std::string("\1,") + std::string(kMiB, 'a') + ",b",
        std::string("\0", 1) + std::string(kMiB, ' '),
    };
}

}  // namespace vornfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // Capped at the bytes left, so the text's length below cannot wrap: a first byte of 7 with 3
    // bytes after it gives 3 delimiters and an empty text.
    const size_t count = std::min<size_t>(data[0] % 8, size - 1);
    // As C code passes them: each up to its first NUL.
    const std::string delimiters(reinterpret_cast<const char*>(data + 1), count);
    const std::string text(reinterpret_cast<const char*>(data + 1 + count), size - 1 - count);
    const std::string delimiterText(delimiters.c_str());
    const std::string cText(text.c_str());
    CheckTokens(cText, delimiterText);
    CheckTrimAndLower(cText);
    return 0;
}
