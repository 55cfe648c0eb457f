// SPDX-License-Identifier: MIT
// The daemon configuration reader (VORNServiceSSHConfGet) on any configuration file and any
// port setting. The input's first line is "/etc/vorninfo.conf", the rest "/etc/ssh/sshd_config"
// (an input without a line feed: no configuration file at all). Every result is checked against
// a plain model of the reading rules.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "fuzz_sandbox.h"
#include "vorncore.h"
#include "vornssh.h"

namespace {

constexpr char kSettings[] = "/etc/vorninfo.conf";
constexpr char kConfig[] = "/etc/ssh/sshd_config";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
    return text;
}

// The text as C code sees it: up to its first NUL.
std::string_view AsCString(std::string_view text) { return text.substr(0, text.find('\0')); }

// The port as the settings file's first entry "ssh_port" gives it: 22 unless its leading
// number (of at most 15 characters) lies in the port range.
int ModelPort(std::string_view file) {
    std::string_view value;
    bool found = false;
    for (size_t pos = 0; pos < file.size() && !found;) {
        const size_t end = file.find('\n', pos);
        std::string_view line =
            file.substr(pos, end == std::string_view::npos ? std::string_view::npos : end + 1 - pos);
        pos = end == std::string_view::npos ? file.size() : end + 1;
        while (!line.empty() && IsSpace(line.front())) line.remove_prefix(1);
        if (line.empty() || line.front() == '#') continue;
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos || Trim(line.substr(0, equals)) != "ssh_port") continue;
        value = Trim(line.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        found = true;
    }
    value = AsCString(value.substr(0, 15));
    size_t i = 0;
    while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
    const bool negative = i < value.size() && value[i] == '-';
    if (i < value.size() && (value[i] == '-' || value[i] == '+')) ++i;
    long number = 0;
    for (; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])); ++i) {
        if (number <= 65535) number = number * 10 + (value[i] - '0');
    }
    if (negative) number = -number;
    return number >= 1 && number <= 65535 ? static_cast<int>(number) : 22;
}

// The settings before the first two-word "match" line: trimmed lines, comments cut, exactly two
// words split at blanks and tabs, the keyword in any case, the first line of a keyword winning.
std::map<std::string, std::string> ModelSettings(std::string_view file) {
    std::map<std::string, std::string> settings;
    for (size_t pos = 0; pos < file.size();) {
        const size_t end = file.find('\n', pos);
        const std::string_view raw =
            file.substr(pos, end == std::string_view::npos ? std::string_view::npos : end + 1 - pos);
        pos = end == std::string_view::npos ? file.size() : end + 1;
        std::string_view line = Trim(AsCString(raw));
        if (!line.empty() && line.front() == '#') continue;
        line = line.substr(0, line.find('#'));
        std::string words[3];
        int count = 0;
        for (size_t at = 0; at < line.size() && count < 3;) {
            at = line.find_first_not_of(" \t", at);
            if (at == std::string_view::npos) break;
            const size_t stop = line.find_first_of(" \t", at);
            words[count++] =
                std::string(line.substr(at, stop == std::string_view::npos ? std::string_view::npos : stop - at));
            at = stop;
        }
        if (count != 2) continue;
        for (char& c : words[0]) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (words[0] == "match") break;
        settings.emplace(words[0], words[1]);
    }
    return settings;
}

void ExpectField(const char (&field)[1024], const std::map<std::string, std::string>& settings, const char* key) {
    const size_t length = strnlen(field, sizeof field);
    if (length == sizeof field) vornfuzz::Finding("a field of the record lacks its NUL");
    for (size_t i = length; i < sizeof field; ++i) {
        if (field[i] != '\0') vornfuzz::Finding("the record is not zeroed past a field's text");
    }
    const auto found = settings.find(key);
    const std::string expected = found == settings.end() ? "" : found->second.substr(0, sizeof field - 1);
    if (expected != field) {
        std::fprintf(stderr, "%s: read \"%.80s\" (%zu), expected \"%.80s\" (%zu)\n", key, field, std::strlen(field),
                     expected.c_str(), expected.size());
        vornfuzz::Finding("the reader and its model disagree");
    }
}

}  // namespace

namespace vornfuzz {

const bool kTouchesFixedPaths = true;

std::vector<std::string> LargeSeeds() {
    const std::string port = "ssh_port=\"2222\"\n";
    const std::string names(kMiB, 'a');
    return {
        port + "Ciphers " + names + "\nMACs hmac-sha2-256\n",
        port + "# " + names + "\nKexAlgorithms curve25519-sha256\n",
        port + "MACs hmac-sha2-512\nCiphers " + names,  // no final line feed
        "ssh_port=\"" + std::string(kMiB, '9') + "\"\nCiphers aes128-ctr\n",
    };
}

}  // namespace vornfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t lineEnd = input.find('\n');
    const std::string_view settingsFile =
        input.substr(0, lineEnd == std::string_view::npos ? input.size() : lineEnd + 1);
    vornfuzz::WriteFixedFile(kSettings, std::string(settingsFile));
    if (lineEnd == std::string_view::npos) {
        vornfuzz::RemoveFixedFile(kConfig);
    } else {
        vornfuzz::WriteFixedFile(kConfig, std::string(input.substr(lineEnd + 1)));
    }

    SSH_CONF conf;
    std::memset(&conf, 0x5A, sizeof conf);  // the reader zeroes the whole record first
    if (VORNServiceSSHConfGet(&conf) != 0) vornfuzz::Finding("reading a readable configuration failed");
    if (conf.port != ModelPort(settingsFile)) vornfuzz::Finding("the port and its model disagree");
    const auto settings = lineEnd == std::string_view::npos ? std::map<std::string, std::string> {}
                                                            : ModelSettings(input.substr(lineEnd + 1));
    ExpectField(conf.ciphers, settings, "ciphers");
    ExpectField(conf.kexAlgorithms, settings, "kexalgorithms");
    ExpectField(conf.macs, settings, "macs");
    return 0;
}
