// SPDX-License-Identifier: MIT
#include "ctl_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vorn/core_errors.h"
#include "vorn/log.h"
#include "vorn/unique_fd.h"
#include "vorn/write_target.h"
#include "vorncore.h"
#include "vornssh_shared.h"

namespace vornsshctl {
namespace {

// The command as the user typed it, each word made printable, so that the failure line stays
// one line whatever the arguments hold.
std::string CommandLine(const Invocation& invocation) {
    std::string line = kProgram;
    for (const std::string& word : invocation.words) line += " " + Printable(word);
    return line;
}

bool gVerbose = false;

void PrintError(const std::string& line) {
    const std::string text = line + "\n";
    if (write(STDERR_FILENO, text.data(), text.size()) < 0) {
        // Nowhere left to say it.
    }
}

// Under --json a failure is a document on standard output too, beside its line on standard error.
void PrintJsonError(const Invocation& invocation, int status, const std::string& message, const std::string& line) {
    if (!invocation.wantsJson) return;
    Print("{\"version\":" + std::to_string(kJsonVersion) +
          ",\"error\":{\"command\":" + (invocation.verb.empty() ? std::string("null") : JsonString(invocation.verb)) +
          ",\"usage\":" + (status == kExitUsage ? "true" : "false") + ",\"status\":" + std::to_string(status) +
          ",\"message\":" + JsonString(message) + ",\"line\":" + JsonString(line) + "}}\n");
}

// The file a failed call's recorded unit wrote or read, for the verb that called it.
const char* FileOfFailure(const Invocation& invocation) {
    const std::string unit = VLIBCErrorGetFile();
    if (unit == "ssh_conf_set.cpp" || unit == "ssh_conf_get.cpp") return vornssh::kSshdConfig;
    if (unit.rfind("core_", 0) != 0) return nullptr;
    // The core's readers and writers: the port's file for the verbs that read or change the
    // settings, the registry's for the others.
    const bool settings = invocation.verb == "port" || invocation.verb == "conf" || invocation.verb == "status";
    return settings ? vornssh::kSettingsFile : vornssh::kReferenceFile;
}

// The length of the UTF-8 sequence at text[i], or 0 when the bytes there are not one
// (overlong forms, surrogates and values past U+10FFFF included).
size_t Utf8Length(std::string_view text, size_t i, unsigned& codePoint) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned first = byte(i);
    size_t length;
    unsigned minimum;
    if (first < 0x80) {
        codePoint = first;
        return 1;
    } else if ((first & 0xE0) == 0xC0) {
        length = 2, minimum = 0x80, codePoint = first & 0x1F;
    } else if ((first & 0xF0) == 0xE0) {
        length = 3, minimum = 0x800, codePoint = first & 0x0F;
    } else if ((first & 0xF8) == 0xF0) {
        length = 4, minimum = 0x10000, codePoint = first & 0x07;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        codePoint = (codePoint << 6) | (byte(i + k) & 0x3F);
    }
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return 0;
    return length;
}

bool IsControl(unsigned codePoint) {
    return codePoint < 0x20 || codePoint == 0x7F || (codePoint >= 0x80 && codePoint <= 0x9F);
}

// Unicode's format characters (category Cf, as of Unicode 15) and the line and paragraph
// separators: invisible, they reorder the line (the bidirectional embeddings, overrides,
// isolates and marks), hide characters between others or break a line for some readers.
bool IsFormatCharacter(unsigned codePoint) {
    static constexpr struct {
        unsigned first, last;
    } kRanges[] = {
        {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
        {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
        {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
        {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
        {0xE0020, 0xE007F},
    };
    for (const auto& range : kRanges) {
        if (codePoint < range.first) return false;
        if (codePoint <= range.last) return true;
    }
    return false;
}

std::string Hex(unsigned value, int digits) {
    char text[16];
    (void)std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

}  // namespace

std::string SystemWords(int error) { return vorn::ErrorText(error).c_str(); }

int UsageError(const Invocation& invocation, const std::string& problem) {
    const std::string line = CommandLine(invocation) + ": " + problem + " (see " + kProgram + " --help)";
    PrintError(line);
    PrintJsonError(invocation, kExitUsage, problem, line);
    return kExitUsage;
}

// The library reports through the system log under the caller's name: this one. Its lines also
// reach standard error as they are logged, so that a failure shows its reason where the command
// was typed, before the tool's one summary line. The scan's debug line (a process that ended
// while it was read) is no failure and tells the administrator nothing.
void OpenLog(bool verbose) {
    gVerbose = verbose;
    openlog(kProgram, verbose ? LOG_PID | LOG_PERROR : LOG_PID, LOG_AUTHPRIV);
    setlogmask(LOG_UPTO(LOG_INFO));
}

LogOnlyToSystemLog::LogOnlyToSystemLog() { openlog(kProgram, LOG_PID, LOG_AUTHPRIV); }
LogOnlyToSystemLog::~LogOnlyToSystemLog() { OpenLog(gVerbose); }

bool RunsAsRoot(const Invocation& invocation, int& status) {
    if (geteuid() == 0) return true;
    status = Failure(invocation, "must be run as root");
    return false;
}

void ClearPlatformError() { VLIBCErrSetEx(0, "", 0); }

int LibraryFailure(const Invocation& invocation, const char* path) {
    const int code = VLIBCErrGet();
    const std::string journal = std::string("the reason is in the system log (journalctl -t ") + kProgram + ")";
    if (code == 0) return Failure(invocation, journal);
    if (path == nullptr) path = FileOfFailure(invocation);
    const std::string meaning = std::string(vorn::CoreErrorText(code)) + " (error 0x" +
                                Hex(static_cast<unsigned>(code), 4) + "; " + journal + ")";
    if (path == nullptr) return Failure(invocation, meaning);
    std::string words;
    std::string what;
    switch (code) {
    case VLIBC_ERR_LOCK:
        return Failure(invocation, std::string("cannot change ") + path + ": another program holds its lock (waited " +
                                       std::to_string(vornssh::kLockWait) + " seconds; try again)");
    case VLIBC_ERR_WRITE:
    case VLIBC_ERR_RENAME:
        what = "cannot replace ";
        words = WriteProblem(path);
        break;
    case VLIBC_ERR_READ:
    case VLIBC_ERR_NOTFOUND:
        what = "cannot read ";
        words = ReadProblem(path);
        break;
    default: return Failure(invocation, meaning);
    }
    return Failure(invocation, what + Printable(path) + ": " + (words.empty() ? meaning : words));
}

int Failure(const Invocation& invocation, const std::string& reason) {
    const std::string line = CommandLine(invocation) + ": failed: " + reason;
    PrintError(line);
    PrintJsonError(invocation, kExitFailure, reason, line);
    return kExitFailure;
}

std::string WriteProblem(const char* path) {
    vorn::WriteTarget target;
    std::string why;
    if (!vorn::ResolveWriteTarget(path, target, why)) return why.empty() ? SystemWords(errno) : why;
    struct stat file {};
    if (lstat(target.path.c_str(), &file) == 0 && S_ISDIR(file.st_mode)) return SystemWords(EISDIR);
    // The new file goes beside the old one: what the folder allows.
    struct statvfs system {};
    if (statvfs(target.folder.c_str(), &system) != 0) return SystemWords(errno);
    if ((system.f_flag & ST_RDONLY) != 0) return SystemWords(EROFS);
    if (access(target.folder.c_str(), W_OK) != 0) return SystemWords(errno);
    if (system.f_bavail == 0) return SystemWords(ENOSPC);
    if (system.f_favail == 0 && system.f_files != 0) return SystemWords(ENOSPC);
    return "";
}

std::string ReadProblem(const char* path) {
    const vorn::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat file {};
    if (!fd || fstat(fd.get(), &file) != 0) return SystemWords(errno);
    if (S_ISDIR(file.st_mode)) return SystemWords(EISDIR);
    char byte = 0;
    if (read(fd.get(), &byte, 1) < 0) return SystemWords(errno);
    return "";
}

void Said(const std::string& line) { Print(line + "\n"); }

std::string JsonList(std::string_view list) {
    std::string json = "[";
    for (size_t start = 0; start < list.size();) {
        size_t end = list.find(',', start);
        if (end == std::string_view::npos) end = list.size();
        json += (json.size() > 1 ? "," : "") + JsonString(list.substr(start, end - start));
        start = end + 1;
    }
    return json + "]";
}

bool ParseDecimal(const std::string& text, int& number) {
    if (text.empty() || text.size() > 9) return false;
    long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    number = static_cast<int>(value);
    return true;
}

bool PortIsInRange(const Invocation& invocation, int port, int& status) {
    if (port >= vornssh::kPortMin && port <= vornssh::kPortMax) return true;
    status = UsageError(invocation, "port " + std::to_string(port) + " is outside " +
                                        std::to_string(vornssh::kPortMin) + " to " + std::to_string(vornssh::kPortMax));
    return false;
}

std::vector<std::string_view> TextLines(std::string_view text) {
    std::vector<std::string_view> lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string Printable(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        unsigned codePoint = 0;
        const size_t length = Utf8Length(text, i, codePoint);
        if (length == 1 && codePoint == '\\') {
            shown += "\\\\";  // so that the text "\x1b" cannot pass for an escape of ours
            ++i;
            continue;
        }
        if (length == 0 || IsControl(codePoint) || IsFormatCharacter(codePoint)) {
            // The bytes of a C1 control or a format character are shown one by one, as are
            // stray bytes.
            const size_t bytes = length == 0 ? 1 : length;
            for (size_t k = 0; k < bytes; ++k) shown += "\\x" + Hex(static_cast<unsigned char>(text[i + k]), 2);
            i += bytes;
            continue;
        }
        shown.append(text.substr(i, length));
        i += length;
    }
    return shown;
}

std::string JsonString(std::string_view text) {
    std::string json = "\"";
    for (size_t i = 0; i < text.size();) {
        unsigned codePoint = 0;
        const size_t length = Utf8Length(text, i, codePoint);
        if (length == 0) {
            json += "\\ufffd";
            ++i;
            continue;
        }
        switch (codePoint) {
        case '"': json += "\\\""; break;
        case '\\': json += "\\\\"; break;
        case '\n': json += "\\n"; break;
        case '\t': json += "\\t"; break;
        case '\r': json += "\\r"; break;
        default:
            if (IsControl(codePoint) || (IsFormatCharacter(codePoint) && codePoint <= 0xFFFF)) {
                json += "\\u" + Hex(codePoint, 4);
            } else if (IsFormatCharacter(codePoint)) {
                // Past the Basic Multilingual Plane, JSON's escape is a surrogate pair.
                const unsigned above = codePoint - 0x10000;
                json += "\\u" + Hex(0xD800 + (above >> 10), 4) + "\\u" + Hex(0xDC00 + (above & 0x3FF), 4);
            } else {
                json.append(text.substr(i, length));
            }
        }
        i += length;
    }
    return json + "\"";
}

void Print(const std::string& text) {
    (void)std::fwrite(text.data(), 1, text.size(), stdout);  // a failed write shows at the last flush
}

}  // namespace vornsshctl
