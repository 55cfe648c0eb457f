// SPDX-License-Identifier: MIT
// The daemon's effective lists and port, as `sshd -T` prints them, and where each list comes
// from: the main file's line, a file under Include, a Match block or the daemon's default.
#include <fcntl.h>
#include <glob.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

#include "ctl_verbs.h"
#include "vorn/fileio.h"
#include "vorn/unique_fd.h"
#include "vornssh_shared.h"

namespace vornsshctl {
namespace {

static_assert(std::tuple_size_v<decltype(Effective::lists)> == std::size(vornssh::kSettingNames));

// Where the daemon finds the relative paths of Include, and how deep includes may nest before
// it gives up (its own limit; beyond it the daemon refuses the configuration anyway).
constexpr char kSshdFolder[] = "/etc/ssh/";
constexpr int kMaxIncludeDepth = 16;
// A configuration file larger than this is not one; its lines then take no part.
constexpr size_t kMaxConfigBytes = 1 << 20;

bool ReadConfigFile(const std::string& path, std::string& text) {
    const vorn::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    return fd && vorn::ReadAll(fd.get(), text, 0, kMaxConfigBytes);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The word at line[i], i past it: in double quotes, or up to a blank (or '=', after a keyword).
std::string NextWord(std::string_view line, size_t& i, bool keyword) {
    if (line[i] == '"') {
        const size_t end = line.find('"', i + 1);
        std::string word(line.substr(i + 1, end == std::string_view::npos ? end : end - i - 1));
        i = end == std::string_view::npos ? line.size() : end + 1;
        return word;
    }
    const size_t begin = i;
    while (i < line.size() && !IsBlank(line[i]) && !(keyword && line[i] == '=')) ++i;
    return std::string(line.substr(begin, i - begin));
}

// A line's words as the daemon splits them: white space between words (and one '=' after the
// keyword), double quotes around a word, a word beginning with '#' ending the line.
std::vector<std::string> Words(std::string_view line) {
    std::vector<std::string> words;
    for (size_t i = 0;;) {
        while (i < line.size() && IsBlank(line[i])) ++i;
        if (words.size() == 1 && i < line.size() && line[i] == '=') {
            ++i;
            while (i < line.size() && IsBlank(line[i])) ++i;
        }
        if (i == line.size() || line[i] == '#') break;
        words.push_back(NextWord(line, i, words.empty()));
    }
    return words;
}

bool SameKeyword(const std::string& word, const char* keyword) { return strcasecmp(word.c_str(), keyword) == 0; }

// The first line of each list that the daemon takes outside a connection's Match: in file
// order, each Include's files read in place, in the order of its glob. A Match block is skipped
// unless it is "Match all", whose lines the daemon takes as everyone's.
class SourceWalk {
public:
    std::optional<EffectiveSource> found[std::size(vornssh::kSettingNames)];

    void File(const std::string& path, bool active, int depth) {
        std::string text;
        if (depth > kMaxIncludeDepth || !ReadConfigFile(path, text)) return;
        const bool main = depth == 0;
        bool inMatch = false;
        for (const std::string_view line : TextLines(text)) {
            const std::vector<std::string> words = Words(line);
            if (words.empty()) continue;
            if (SameKeyword(words[0], "Match")) {
                inMatch = true;
                active = words.size() == 2 && SameKeyword(words[1], "all");
            } else if (SameKeyword(words[0], "Include")) {
                for (size_t k = 1; k < words.size(); ++k) Include(words[k], active, depth);
            } else if (active) {
                Take(words[0],
                     main && inMatch ? EffectiveFrom::Match
                     : main          ? EffectiveFrom::MainFile
                                     : EffectiveFrom::Include,
                     path);
            }
        }
    }

private:
    void Include(const std::string& pattern, bool active, int depth) {
        const std::string path = pattern.empty() || pattern[0] == '/' ? pattern : kSshdFolder + pattern;
        glob_t matches {};
        if (glob(path.c_str(), 0, nullptr, &matches) == 0) {
            for (size_t i = 0; i < matches.gl_pathc; ++i) File(matches.gl_pathv[i], active, depth + 1);
        }
        globfree(&matches);
    }

    void Take(const std::string& keyword, EffectiveFrom from, const std::string& path) {
        for (size_t i = 0; i < std::size(vornssh::kSettingNames); ++i) {
            if (found[i] || !SameKeyword(keyword, vornssh::kSettingNames[i].key)) continue;
            found[i] = EffectiveSource {from, from == EffectiveFrom::Include ? path : std::string()};
        }
    }
};

const char* FromName(EffectiveFrom from) {
    switch (from) {
    case EffectiveFrom::MainFile: return "main file";
    case EffectiveFrom::Include: return "include";
    case EffectiveFrom::Match: return "match";
    case EffectiveFrom::Default: break;
    }
    return "default";
}

// The daemon's words on one line: its lines joined by "; ", each made printable.
std::string OneLine(const std::string& output) {
    std::string line;
    for (std::string_view part : TextLines(output)) {
        while (!part.empty() && (part.back() == '\r' || part.back() == ' ')) part.remove_suffix(1);
        if (!part.empty()) line += (line.empty() ? "" : "; ") + Printable(part);
    }
    return line;
}

// `sshd -T`'s output, or false with why there is none.
bool AskDaemon(std::string& output, std::string& reason) {
    // The daemon reads its host keys before it prints anything: for anyone else it would only
    // seem to refuse the configuration.
    if (geteuid() != 0) {
        reason = "only root can ask the daemon (sshd -T reads the host keys)";
        return false;
    }
    DaemonCheck run = RunDaemonCheck("-T");
    if (!run.ran) {
        reason = std::string("OpenSSH's daemon (") + kSshdProgram + ") is not installed";
        return false;
    }
    if (!run.accepted) {
        const std::string said = OneLine(run.output);
        reason = std::string("sshd -T refuses ") + vornssh::kSshdConfig + (said.empty() ? "" : ": " + said);
        return false;
    }
    output = std::move(run.output);
    return true;
}

}  // namespace

Effective ReadEffective(const SSH_CONF& conf) {
    Effective effective;
    std::string output;
    if (!AskDaemon(output, effective.reason)) return effective;
    std::optional<std::string> values[std::size(vornssh::kSettingNames)];
    for (const std::string_view line : TextLines(output)) {
        const size_t blank = line.find(' ');
        if (blank == std::string_view::npos) continue;
        const std::string_view keyword = line.substr(0, blank), value = line.substr(blank + 1);
        int port = 0;
        if (keyword == "port" && ParseDecimal(std::string(value), port)) effective.ports.push_back(port);
        for (size_t i = 0; i < std::size(vornssh::kSettingNames); ++i) {
            if (!values[i] && keyword == vornssh::kSettingNames[i].key) values[i] = std::string(value);
        }
    }
    SourceWalk walk;
    walk.File(vornssh::kSshdConfig, true, 0);
    for (size_t i = 0; i < std::size(vornssh::kSettingNames); ++i) {
        if (!values[i]) {
            effective.reason = std::string("sshd -T printed no ") + vornssh::kSettingNames[i].key + " line";
            return effective;
        }
        EffectiveList& list = effective.lists[i];
        list.value = *values[i];  // NOLINT(bugprone-unchecked-optional-access): checked just above
        list.source = walk.found[i].value_or(EffectiveSource {EffectiveFrom::Default, {}});
        const char* line = conf.*vornssh::kSettingNames[i].field;
        list.differs = line[0] == '\0' || list.value != line;
    }
    if (effective.ports.empty()) {
        effective.reason = "sshd -T printed no port line";
        return effective;
    }
    effective.known = true;
    return effective;
}

std::string EffectiveJson(const Effective& effective) {
    if (!effective.known) return "null";
    std::string json = "{\"port\":" + std::to_string(effective.ports.front()) + ",\"ports\":" + PortsJson(effective);
    for (size_t i = 0; i < std::size(vornssh::kSettingNames); ++i) {
        const EffectiveList& list = effective.lists[i];
        json += ",\"" + std::string(vornssh::kSettingNames[i].jsonName) + "\":{\"value\":" + JsonList(list.value) +
                ",\"differs\":" + (list.differs ? "true" : "false") + ",\"from\":\"" + FromName(list.source.from) +
                "\"" + (list.source.from == EffectiveFrom::Include ? ",\"file\":" + JsonString(list.source.file) : "") +
                "}";
    }
    return json + "}";
}

std::string EffectiveOrigin(const EffectiveList& list) {
    switch (list.source.from) {
    case EffectiveFrom::MainFile:
        return list.differs ? std::string("from ") + vornssh::kSshdConfig + ", its line as the daemon reads it"
                            : "as set";
    case EffectiveFrom::Include: return "from " + Printable(list.source.file) + " (Include)";
    case EffectiveFrom::Match: return std::string("from a Match all block of ") + vornssh::kSshdConfig;
    case EffectiveFrom::Default: break;
    }
    return "the daemon's default";
}

std::string PortsJson(const Effective& effective) {
    std::string json = "[";
    for (const int port : effective.ports) json += (json.size() > 1 ? "," : "") + std::to_string(port);
    return json + "]";
}

std::string EffectivePorts(const Effective& effective) {
    std::string ports;
    for (const int port : effective.ports) ports += (ports.empty() ? "" : " ") + std::to_string(port);
    return ports;
}

}  // namespace vornsshctl
