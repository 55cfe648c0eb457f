// SPDX-License-Identifier: MIT
// The daemon configuration's rewrite (VORNServiceSSHConfSet) over any old configuration file.
// The input's first byte tells which of the three lists the record sets (bits 0 to 2) and, with
// bit 3, that the input's text up to its first NUL byte is the value of every list set (else each
// has a fixed valid value); the rest is "/etc/ssh/sshd_config". A value the daemon could misread
// must be refused with nothing stored; otherwise the new file must be exactly what the rewrite's
// rules make of the old one, a file holding a NUL byte must be refused and left as it was, and no
// other file may be left in the folder.
#include <dirent.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_sandbox.h"
#include "vorncore.h"
#include "vornssh.h"

namespace {

constexpr char kConfig[] = "/etc/ssh/sshd_config";
constexpr const char* kKeywords[] = {"Ciphers", "KexAlgorithms", "MACs"};
constexpr const char* kValues[] = {"aes256-gcm@openssh.com,aes128-ctr", "curve25519-sha256", "hmac-sha2-512"};

std::string ReadConfig() {
    std::string content;
    if (FILE* file = std::fopen(kConfig, "rb")) {
        char chunk[65536];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) content.append(chunk, n);
        std::fclose(file);
    }
    return content;
}

std::vector<std::string> FolderEntries() {
    std::vector<std::string> names;
    if (DIR* dir = opendir("/etc/ssh")) {
        while (const dirent* entry = readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.emplace_back(entry->d_name);
        }
        closedir(dir);
    }
    return names;
}

// A list may hold no blank, tab or other control character, no DEL, none of the daemon's quotes,
// escape and comment characters, and must end within its 1024 bytes.
bool AcceptedValue(std::string_view value) {
    if (value.size() >= 1024) return false;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte == 0x7F || c == '"' || c == '\'' || c == '\\' || c == '#') return false;
    }
    return true;
}

// The new lines on top, then every old line but those that split at blanks and tabs into
// exactly two words whose first is one of the keywords being set, spelt exactly so.
std::string ModelRewrite(std::string_view old, unsigned fields, const std::string (&values)[3]) {
    std::string out;
    for (int i = 0; i < 3; ++i) {
        if (fields & (1u << i)) out += std::string(kKeywords[i]) + " " + values[i] + "\n";
    }
    for (size_t pos = 0; pos < old.size();) {
        const size_t end = old.find('\n', pos);
        const std::string_view line =
            old.substr(pos, end == std::string_view::npos ? std::string_view::npos : end + 1 - pos);
        pos = end == std::string_view::npos ? old.size() : end + 1;
        std::vector<std::string_view> words;
        for (size_t at = 0; at < line.size() && words.size() < 3;) {
            at = line.find_first_not_of(" \t", at);
            if (at == std::string_view::npos) break;
            const size_t stop = line.find_first_of(" \t", at);
            words.push_back(line.substr(at, stop == std::string_view::npos ? std::string_view::npos : stop - at));
            at = stop;
        }
        bool replaced = false;
        for (int i = 0; i < 3; ++i) {
            if ((fields & (1u << i)) && words.size() == 2 && words[0] == kKeywords[i]) replaced = true;
        }
        if (!replaced) out += line;
    }
    return out;
}

}  // namespace

namespace vornfuzz {

const bool kTouchesFixedPaths = true;

std::vector<std::string> LargeSeeds() {
    const std::string names(kMiB, 'a');
    return {
        std::string("\7Ciphers ") + names + "\nPort 22\nMACs hmac-sha2-256\n",
        std::string("\1# ") + names + "\nCiphers aes128-ctr",  // no final line feed
        std::string("\2KexAlgorithms x\r\n") + std::string(kMiB, '\n'),
    };
}

}  // namespace vornfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    unsigned fields = data[0] & 7u;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string values[3] = {kValues[0], kValues[1], kValues[2]};
    bool accepted = true;
    if ((data[0] & 8u) != 0) {
        const size_t nul = rest.find('\0');
        if (nul == std::string_view::npos) return 0;
        const std::string_view value = rest.substr(0, nul);
        rest.remove_prefix(nul + 1);
        // A value of 1024 bytes or more reaches the record cut to 1023 and NUL-terminated; an
        // empty one leaves its list as it is.
        for (std::string& each : values) each = std::string(value.substr(0, 1023));
        if (value.empty()) fields = 0;
        accepted = fields == 0 || AcceptedValue(values[0]);
    }
    const std::string old(rest);
    vornfuzz::WriteFixedFile(kConfig, old);

    SSH_CONF conf;
    std::memset(&conf, 0, sizeof conf);
    conf.port = 22;  // the stored port (no settings file): nothing else is written
    char(*const targets[])[1024] = {&conf.ciphers, &conf.kexAlgorithms, &conf.macs};
    for (int i = 0; i < 3; ++i) {
        if (fields & (1u << i)) values[i].copy(*targets[i], sizeof *targets[i] - 1);
    }
    VLIBCErrSetEx(0, "", 0);
    const int result = VORNServiceSSHConfSet(&conf);
    const std::string now = ReadConfig();
    if (!accepted) {
        if (result != -1 || VLIBCErrGet() != VLIBC_ERR_ARG)
            vornfuzz::Finding("a list the daemon could misread was not refused");
        if (now != old) vornfuzz::Finding("a refused record changed the file");
    } else if (old.find('\0') != std::string::npos) {
        if (result != -1 || VLIBCErrGet() != VLIBC_ERR_READ)
            vornfuzz::Finding("a file holding a NUL byte was not refused");
        if (now != old) vornfuzz::Finding("a refused rewrite changed the file");
    } else {
        if (result != 0) vornfuzz::Finding("the rewrite of a readable file failed");
        if (now != ModelRewrite(old, fields, values)) vornfuzz::Finding("the rewrite and its model differ");
    }
    if (FolderEntries() != std::vector<std::string> {"sshd_config"})
        vornfuzz::Finding("the rewrite left a file beside the configuration");
    return 0;
}
