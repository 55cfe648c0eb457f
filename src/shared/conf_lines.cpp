// SPDX-License-Identifier: MIT
// The daemon configuration's setting lines as the library recognises them, and a rewrite of
// some lists taken back out of a file that changed after it (vornsshctl's tries).
#include <algorithm>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "vornssh_shared.h"

namespace vornssh {

bool SplitsIntoTwoWords(std::string_view line) {
    int words = 0;
    for (size_t i = 0;;) {
        while (i < line.size() && IsWordDelimiter(line[i])) ++i;
        if (i == line.size()) break;
        if (++words > 2) return false;
        while (i < line.size() && !IsWordDelimiter(line[i])) ++i;
    }
    return words == 2;
}

namespace {

using Lines = std::vector<std::string_view>;

// Each line with its line end; a last line without one is a line too.
Lines SplitLines(std::string_view text) {
    Lines lines;
    for (size_t start = 0; start < text.size();) {
        const size_t feed = text.find('\n', start);
        const size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

// The table's list whose setting line this is, as the rewrite drops it (a two-word line whose
// first word is the keyword exactly as the rewrite spells it), or -1.
int ListOf(std::string_view line) {
    if (!SplitsIntoTwoWords(line)) return -1;
    size_t begin = 0;
    while (IsWordDelimiter(line[begin])) ++begin;
    size_t end = begin;
    while (end < line.size() && !IsWordDelimiter(line[end])) ++end;
    const std::string_view word = line.substr(begin, end - begin);
    for (size_t i = 0; i < std::size(kSettingNames); ++i) {
        if (word == kSettingNames[i].keyword) return static_cast<int>(i);
    }
    return -1;
}

constexpr size_t kLists = std::size(kSettingNames);
using ListSet = bool[kLists];

// The lists of the rewrite, told from its new lines on top: the longest run of leading lines of
// distinct lists after which the rest is before without those lists' lines. A list set to the
// line that already led before is told either way, and either way is undone alike.
bool FindRewrittenLists(const Lines& before, const Lines& rewritten, ListSet& lists, size_t& top) {
    size_t leading = 0;
    ListSet seen {};
    while (leading < rewritten.size() && leading < kLists) {
        const int list = ListOf(rewritten[leading]);
        if (list < 0 || seen[list]) break;
        seen[list] = true;
        ++leading;
    }
    for (size_t count = leading + 1; count-- > 0;) {
        ListSet candidate {};
        for (size_t i = 0; i < count; ++i) candidate[ListOf(rewritten[i])] = true;
        size_t at = count;
        bool same = true;
        for (const std::string_view line : before) {
            const int list = ListOf(line);
            if (list >= 0 && candidate[list]) continue;
            if (at == rewritten.size() || rewritten[at] != line) {
                same = false;
                break;
            }
            ++at;
        }
        if (same && at == rewritten.size()) {
            std::copy(std::begin(candidate), std::end(candidate), std::begin(lists));
            top = count;
            return true;
        }
    }
    return false;
}

// The longest common run of lines as a map from each line of from to the line of to that it
// matches (-1: none). Lines both share at the start and the end are matched first; only the
// middle is compared line by line, within a bound that keeps the table small.
constexpr size_t kMaxTableCells = size_t {1} << 22;

bool MatchLines(const Lines& from, const Lines& to, std::vector<ptrdiff_t>& match) {
    match.assign(from.size(), -1);
    size_t head = 0;
    while (head < from.size() && head < to.size() && from[head] == to[head]) {
        match[head] = static_cast<ptrdiff_t>(head);
        ++head;
    }
    size_t tail = 0;
    while (tail < from.size() - head && tail < to.size() - head &&
           from[from.size() - 1 - tail] == to[to.size() - 1 - tail]) {
        match[from.size() - 1 - tail] = static_cast<ptrdiff_t>(to.size() - 1 - tail);
        ++tail;
    }
    const size_t rows = from.size() - head - tail;
    const size_t columns = to.size() - head - tail;
    if (rows == 0 || columns == 0) return true;
    if (rows > kMaxTableCells / columns) return false;
    // length[i][j]: the longest common run of from's middle from row i and to's from column j.
    std::vector<uint32_t> length;
    try {
        length.assign((rows + 1) * (columns + 1), 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    const auto at = [&](size_t i, size_t j) -> uint32_t& { return length[i * (columns + 1) + j]; };
    for (size_t i = rows; i-- > 0;) {
        for (size_t j = columns; j-- > 0;) {
            at(i, j) = from[head + i] == to[head + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
        }
    }
    for (size_t i = 0, j = 0; i < rows && j < columns;) {
        if (from[head + i] == to[head + j]) {
            match[head + i] = static_cast<ptrdiff_t>(head + j);
            ++i;
            ++j;
        } else if (at(i + 1, j) >= at(i, j + 1)) {
            ++i;
        } else {
            ++j;
        }
    }
    return true;
}

// Which lines of now go and which lists are undone: the rewrite's own line of each list goes
// where now still holds it; a list whose line is gone was set anew since, and its lines from
// before stay away.
void MarkUndone(const Lines& tried, size_t top, const std::vector<ptrdiff_t>& match, std::vector<bool>& drop,
                ListSet& undone) {
    for (size_t i = 0; i < top; ++i) {
        const int list = ListOf(tried[i]);
        undone[list] = match[i] >= 0;
        if (match[i] >= 0) drop[static_cast<size_t>(match[i])] = true;
    }
}

// Where each line the rewrite dropped goes back: before the line that followed it in before,
// where now holds that one (or the next one after it that now still holds), or at the end.
// insert[j] holds the lines that go before now's line j (j == now's size: at the end).
using Insertions = std::vector<std::vector<std::string_view>>;
struct Rewrite {
    const Lines& old;                     // before
    const Lines& tried;                   // rewritten
    size_t top;                           // its new lines on top
    const std::vector<ptrdiff_t>& match;  // each line of tried to now's (-1: none)
};
Insertions PlaceDropped(const Rewrite& rewrite, const ListSet& lists, const ListSet& undone, size_t presentSize) {
    const Lines& tried = rewrite.tried;
    const std::vector<ptrdiff_t>& match = rewrite.match;
    Insertions insert(presentSize + 1);
    std::vector<std::string_view> pending;
    const auto place = [&](size_t from) {
        size_t at = presentSize;
        for (size_t i = from; i < tried.size(); ++i) {
            if (match[i] >= 0) {
                at = static_cast<size_t>(match[i]);
                break;
            }
        }
        insert[at].insert(insert[at].end(), pending.begin(), pending.end());
        pending.clear();
    };
    size_t next = rewrite.top;  // the line of rewritten that the next kept line of before became
    for (const std::string_view line : rewrite.old) {
        const int list = ListOf(line);
        if (list >= 0 && lists[list]) {
            if (undone[list]) pending.push_back(line);
            continue;
        }
        if (!pending.empty()) place(next);
        ++next;
    }
    if (!pending.empty()) place(tried.size());
    return insert;
}

bool Assemble(const Lines& present, const Insertions& insert, const std::vector<bool>& drop, size_t reserve,
              std::string& out) {
    try {
        out.reserve(reserve);
        // A line that lacked its line end (the last) gets one where another line follows it.
        const auto append = [&out](std::string_view line) {
            if (!out.empty() && out.back() != '\n') out += '\n';
            out.append(line);
        };
        for (size_t j = 0; j <= present.size(); ++j) {
            for (const std::string_view line : insert[j]) append(line);
            if (j < present.size() && !drop[j]) append(present[j]);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

}  // namespace

bool RewrittenConfig(std::string_view old, const SSH_CONF& conf, std::string& out) {
    if (old.find('\0') != std::string_view::npos) return false;
    ListSet set {};
    std::string text;
    for (size_t i = 0; i < kLists; ++i) {
        const char* value = conf.*kSettingNames[i].field;
        if (value[0] == '\0') continue;
        set[i] = true;
        text += std::string(kSettingNames[i].keyword) + " " + value + "\n";
    }
    for (const std::string_view line : SplitLines(old)) {
        const int list = ListOf(line);
        if (list < 0 || !set[list]) text.append(line);
    }
    out = std::move(text);
    return true;
}

bool UndoListRewrite(std::string_view before, std::string_view rewritten, std::string_view now, ListUndo& undo) {
    undo = ListUndo {};
    const Lines old = SplitLines(before), tried = SplitLines(rewritten), present = SplitLines(now);
    ListSet lists {};
    size_t top = 0;
    if (!FindRewrittenLists(old, tried, lists, top)) return false;
    std::vector<ptrdiff_t> match;
    if (!MatchLines(tried, present, match)) return false;

    std::vector<bool> drop(present.size(), false);
    ListSet undone {};
    MarkUndone(tried, top, match, drop, undone);
    for (size_t i = 0; i < kLists; ++i) {
        if (lists[i]) (undone[i] ? undo.putBack : undo.keptNewer).push_back(kSettingNames[i].keyword);
    }
    const Insertions insert = PlaceDropped(Rewrite {old, tried, top, match}, lists, undone, present.size());
    return Assemble(present, insert, drop, now.size() + before.size(), undo.bytes);
}

}  // namespace vornssh
