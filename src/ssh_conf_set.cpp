// SPDX-License-Identifier: MIT
// Applying the daemon's settings: the port, then a rewrite of the daemon configuration file
// that puts the new cipher, key-exchange and MAC lines on top and replaces the file in one step.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "ssh_conf_private.h"
#include "vorn/fileio.h"
#include "vorn/key_rules.h"
#include "vorn/write_target.h"
#include "vornssh.h"

namespace vornssh {
namespace {

// A value becomes the second word of one line of the daemon's configuration: it must hold
// nothing that adds words, directives, quoting or a comment (SettingListRefusal), and a field
// without its NUL would run on into the next field.
bool IsSafeSetting(const char (&value)[sizeof(SSH_CONF::ciphers)]) {
    const size_t length = strnlen(value, sizeof value);
    return length < sizeof value && SettingListRefusal(std::string_view(value, length)) == nullptr;
}

bool IsSafeRecord(const SSH_CONF* conf) {
    if (conf == nullptr) return false;
    for (const SettingName& name : kSettingNames) {
        if (!IsSafeSetting(conf->*name.field)) return false;
    }
    return true;
}

struct FreeChars {
    void operator()(char* data) const { std::free(data); }
};

// The old configuration, read whole into one buffer: its lines are written out of it in runs,
// never one heap copy a line.
class OldConfig {
public:
    // Reads the file at fd to its end; false (errno set) on a read error or without memory.
    bool Read(int fd, off_t sizeHint) {
        return vorn::ReadAll(fd, data_, sizeHint > 0 ? static_cast<size_t>(sizeHint) : 0);
    }
    const char* begin() const { return data_.data(); }
    const char* end() const { return data_.data() + data_.size(); }
    std::string_view text() const { return data_; }
    // The lines count as C strings: a NUL byte would end its line there, line end included,
    // and run two of the daemon's lines together. Such a file is left as it is.
    bool HoldsNul() const { return data_.find('\0') != std::string::npos; }

private:
    std::string data_;
};

// The old lines to drop, in the order of the file: those that split into two words and whose
// first word is one of the keywords being set. Each keyword is looked for where it occurs, not
// line by line: memchr passes over everything else at memory speed, and a file holds a keyword
// on a handful of lines.
class DroppedLines {
public:
    explicit DroppedLines(std::string_view text) : text_(text) {}

    bool Start(const SzList& keys) {
        keywords_.reset(new (std::nothrow) Keyword[static_cast<size_t>(keys.nItem) + 1]);
        if (!keywords_) return false;
        for (count_ = 0; count_ < keys.nItem; ++count_) {
            Keyword& keyword = keywords_[count_];
            keyword.text = keys.ppItem[count_];
            keyword.next = Find(keyword.text, 0);
        }
        return true;
    }

    // The next line to drop (never empty), or an empty view once there is none.
    std::string_view Next() {
        Keyword* first = nullptr;
        for (int32_t i = 0; i < count_; ++i) {
            Keyword& keyword = keywords_[i];
            if (!keyword.next.empty() && (first == nullptr || keyword.next.data() < first->next.data())) {
                first = &keyword;
            }
        }
        if (first == nullptr) return {};
        const std::string_view line = first->next;
        first->next = Find(first->text, Offset(line.data() + line.size()));
        return line;
    }

private:
    struct Keyword {
        std::string_view text;
        std::string_view next;  // empty: no line left
    };

    // The first line at or after from (a line start) that splits into two words and whose first
    // word is keyword.
    std::string_view Find(std::string_view keyword, size_t from) const {
        // A word holds no blank or tab, and a line end only as its last byte: such a keyword is
        // never the first of two words.
        if (keyword.empty() || keyword.find_first_of(" \t\n") != std::string_view::npos) return {};
        for (size_t at = from; at < text_.size();) {
            const void* found = std::memchr(text_.data() + at, keyword.front(), text_.size() - at);
            if (found == nullptr) break;
            const size_t hit = Offset(static_cast<const char*>(found));
            at = hit + 1;
            if (text_.compare(hit, keyword.size(), keyword) != 0) continue;
            // Only blanks and tabs before it on its line, and a blank or tab (or the end of the
            // file) after it: the keyword is the line's first word.
            size_t begin = hit;
            while (begin > 0 && IsWordDelimiter(text_[begin - 1])) --begin;
            if (begin > 0 && text_[begin - 1] != '\n') continue;
            const size_t after = hit + keyword.size();
            if (after < text_.size() && !IsWordDelimiter(text_[after])) continue;
            const size_t feed = text_.find('\n', after);
            const size_t end = feed == std::string_view::npos ? text_.size() : feed + 1;
            const std::string_view line = text_.substr(begin, end - begin);
            if (SplitsIntoTwoWords(line)) return line;
            at = end;
        }
        return {};
    }

    size_t Offset(const char* at) const { return static_cast<size_t>(at - text_.data()); }

    std::string_view text_;
    std::unique_ptr<Keyword[]> keywords_;
    int32_t count_ = 0;
};

// The new setting lines, "keyword value\n" each, in the map's key order.
class NewLines {
public:
    // 0, or the error code: a key without value is a failed map read, no memory a failed write.
    int Render(const SzList& keys, const SzHash* settings) {
        size_t length = 0;
        for (int32_t i = 0; i < keys.nItem; ++i) {
            const char* value = VLIBCSzHashGetValue(settings, keys.ppItem[i]);
            if (value == nullptr) return VLIBC_ERR_READ;
            length += std::strlen(keys.ppItem[i]) + std::strlen(value) + 2;
        }
        data_.reset(static_cast<char*>(std::malloc(length + 1)));
        if (!data_) return VLIBC_ERR_WRITE;
        char* at = data_.get();
        for (int32_t i = 0; i < keys.nItem; ++i) {
            const char* value = VLIBCSzHashGetValue(settings, keys.ppItem[i]);
            at = Append(Append(at, keys.ppItem[i]), " ");
            at = Append(Append(at, value), "\n");
        }
        length_ = length;
        return 0;
    }
    const char* begin() const { return data_.get(); }
    const char* end() const { return data_.get() + length_; }

private:
    static char* Append(char* at, const char* text) {
        const size_t length = std::strlen(text);
        std::memcpy(at, text, length);  // NOLINT(bugprone-not-null-terminated-result): lines are appended, not strings
        return at + length;
    }
    std::unique_ptr<char, FreeChars> data_;
    size_t length_ = 0;
};

// The new file's content as parts that point to where it lies (the new lines, then the runs of
// old lines between those that go), for one gathered write: nothing is copied in between, and a
// write of its own for the new lines alone costs more than it seems. false without memory.
bool CollectParts(const NewLines& top, const OldConfig& content, DroppedLines& dropped, std::vector<iovec>& parts) {
    const auto add = [&parts](const char* from, const char* to) {
        if (from != to) parts.push_back(iovec {const_cast<char*>(from), static_cast<size_t>(to - from)});
    };
    try {
        add(top.begin(), top.end());
        const char* run = content.begin();
        for (std::string_view line = dropped.Next(); !line.empty(); line = dropped.Next()) {
            add(run, line.data());
            run = line.data() + line.size();
        }
        add(run, content.end());
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Writes the configuration anew: one line per setting of the map, in the map's key order,
// then every old line byte for byte but the two-word lines of those keywords, exactly as
// spelt.
// The rewrite's steps in order, each with its own error code; split, they would hand the same five
// owners around.
// NOLINTNEXTLINE(readability-function-size)
int RewriteSSHDConfig(const SzHashPtr& settings) {
    if (!settings) {
        VORNSSH_SET_ERROR(VLIBC_ERR_ARG);
        return -1;
    }
    if (!VLIBCFileExist(kSshdConfig)) {
        // Wording fixed by the library's contract.
        VORN_LOG_ERR("File does not exist [%s]", kSshdConfig);
        return -1;
    }
    SzListPtr keys(VLIBCSzListAlloc(kConfContainerSize));
    if (!keys) {
        VORNSSH_SET_ERROR(VLIBC_ERR_NOMEM);
        return -1;
    }

    // Two rewrites at once would each read the old file, and the later rename would drop the
    // earlier one's change: the read-modify-write runs under a lock of its own.
    const HeldCoreLock lock(kConfLock, kLockWait);
    if (!lock.Held()) {
        VORN_LOG_ERR("Lock failed. [0x%04X %s:%d]", VORNSSH_LAST_ERROR);
        return -1;
    }
    // A configuration that is a link is rewritten at its final target: the link stays.
    vorn::WriteTarget target;
    if (std::string refusal; !vorn::ResolveWriteTarget(kSshdConfig, target, refusal)) {
        if (!refusal.empty()) {
            VORN_LOG_ERR("%s; refusing it.", refusal.c_str());
            VORNSSH_SET_ERROR(VLIBC_ERR_WRITE);
        } else {
            VORNSSH_SET_ERROR(VLIBC_ERR_READ);
        }
        return -1;
    }
    struct stat old {};
    OldConfig content;
    {
        // The name was resolved once: a link that appeared there since is not followed.
        const UniqueFd in(open(target.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!in || fstat(in.get(), &old) != 0 || !content.Read(in.get(), old.st_size) || content.HoldsNul()) {
            VORNSSH_SET_ERROR(VLIBC_ERR_READ);
            return -1;
        }
    }
    if (CallWithOwnedAddress(keys, [&settings](SzList** list) { return VLIBCSzHashEnumKey(settings.get(), list); }) <
        0) {
        VORNSSH_SET_ERROR(VLIBC_ERR_READ);
        return -1;
    }
    DroppedLines dropped(content.text());
    if (!dropped.Start(*keys)) {
        VORNSSH_SET_ERROR(VLIBC_ERR_NOMEM);
        return -1;
    }

    NewLines top;
    if (const int error = top.Render(*keys, settings.get()); error != 0) {
        VORNSSH_SET_ERROR(error);
        return -1;
    }

    std::vector<iovec> parts;
    if (!CollectParts(top, content, dropped, parts)) {
        VORNSSH_SET_ERROR(VLIBC_ERR_NOMEM);
        return -1;
    }
    // Only a name for the folder: it is opened for reading when it is flushed.
    const UniqueFd folder(open(target.folder.c_str(), O_PATH | O_CLOEXEC));
    if (!folder) {
        VORNSSH_SET_ERROR(VLIBC_ERR_WRITE);
        return -1;
    }
    switch (vorn::ReplaceFile(folder.get(), target.base.c_str(), old, parts)) {
    case vorn::ReplaceStep::Done: return 0;
    case vorn::ReplaceStep::Create: VORNSSH_SET_ERROR(VLIBC_ERR_WRITE); return -1;
    case vorn::ReplaceStep::Write: VORNSSH_SET_ERROR(VLIBC_ERR_WRITE); return -1;
    case vorn::ReplaceStep::Rename: VORNSSH_SET_ERROR(VLIBC_ERR_RENAME); return -1;
    // The new content is in place, but it may not survive a power cut: that is a failure.
    case vorn::ReplaceStep::FlushFolder: VORNSSH_SET_ERROR(VLIBC_ERR_WRITE); return -1;
    }
    return -1;
}

}  // namespace
}  // namespace vornssh

VORNSSH_EXPORT int VORNServiceSSHConfSet(const SSH_CONF* conf) noexcept {
    using namespace vornssh;
    // Refused before anything is stored, the port included.
    if (!IsSafeRecord(conf)) {
        VORNSSH_SET_ERROR(VLIBC_ERR_ARG);
        return -1;
    }
    SzHashPtr settings(VLIBCSzHashAlloc(kConfContainerSize));
    if (!settings) {
        VORNSSH_SET_ERROR(VLIBC_ERR_NOMEM);
        return -1;
    }
    if (VORNServiceSSHPortSet(conf->port) < 0) return -1;
    for (const SettingName& name : kSettingNames) {
        const char* value = conf->*name.field;
        if (value[0] == '\0') continue;
        if (StoreSetting(settings, name.keyword, value) < 0) {
            VORNSSH_SET_ERROR(VLIBC_ERR_READ);
            return -1;
        }
    }
    return RewriteSSHDConfig(settings) < 0 ? -1 : 0;
}
