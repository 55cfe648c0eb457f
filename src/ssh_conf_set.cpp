// Applying the daemon's settings: the port, then a rewrite of the daemon configuration file
// that puts the new cipher, key-exchange and MAC lines on top and replaces the file in one step.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "ssh_conf_private.h"
#include "vornssh.h"

namespace vornssh {
namespace {

// A value becomes the second word of one line of the daemon's configuration. A blank, a tab
// or a control character in it would add words or whole directives of the caller's choosing
// (and a line of three words is one that no later rewrite replaces); a field without its NUL
// would run on into the next field.
bool IsSafeSetting(const char (&value)[sizeof(SSH_CONF::ciphers)]) {
    const size_t length = strnlen(value, sizeof value);
    if (length == sizeof value) return false;
    for (size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(value[i]);
        if (byte <= ' ' || byte == 0x7F) return false;
    }
    return true;
}

bool IsSafeRecord(const SSH_CONF* conf) {
    if (conf == nullptr) return false;
    for (const SettingName& name : kSettingNames) {
        if (!IsSafeSetting(conf->*name.field)) return false;
    }
    return true;
}

// Two rewrites at once would each read the old file, and the later rename would drop the
// earlier one's change: the read-modify-write runs under a lock of its own.
class ConfigLock {
public:
    ConfigLock() = default;
    ConfigLock(const ConfigLock&) = delete;
    ConfigLock& operator=(const ConfigLock&) = delete;
    ~ConfigLock() {
        if (held_) VLIBCFileUnlock(kConfUnlock);
    }
    bool Take() {
        held_ = VLIBCFileLock(kConfLock, kConfLockWait) == 0;
        return held_;
    }

private:
    bool held_ = false;
};

// The new configuration beside the old one, under a unique name of the old name's shape. It
// is removed on every way out unless it was renamed into place, and only when this call created
// it: another file of that shape ("sshd_config.backup") may well be the administrator's.
class NewConfigFile {
public:
    explicit NewConfigFile(const char* target) { std::snprintf(name_, sizeof name_, "%s.XXXXXX", target); }
    NewConfigFile(const NewConfigFile&) = delete;
    NewConfigFile& operator=(const NewConfigFile&) = delete;
    ~NewConfigFile() {
        stream_.reset();
        if (created_) unlink(name_);
    }

    bool Create() {
        stream_.reset(VLIBCFileTempFileOpen(name_));
        created_ = stream_ != nullptr;
        return created_;
    }
    std::FILE* stream() const { return stream_.get(); }
    const char* name() const { return name_; }
    // The stream counts as closed whatever fclose reports.
    bool Close() { return std::fclose(stream_.release()) == 0; }
    // Renamed into place: the name is the configuration's now, nothing to remove.
    void Installed() { created_ = false; }

private:
    char name_[4096] = {};
    FilePtr stream_;
    bool created_ = false;
};

// Everything buffered on the disk, with the old file's owner and permission bits.
bool FlushWithOldOwnership(std::FILE* stream, const struct stat& old) {
    const int fd = fileno(stream);
    return std::fflush(stream) == 0 && fchown(fd, old.st_uid, old.st_gid) == 0 &&
           fchmod(fd, old.st_mode & 07777) == 0 && fsync(fd) == 0;
}

// The rename lasts through a power cut only once the folder's entry is on the disk as well.
bool FlushFolder(const char* folder) {
    const UniqueFd fd(open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && fsync(fd.get()) == 0;
}

// The lines hold C strings: a NUL byte in the file would cut its line there, line end included,
// and the rewrite would run two lines of the daemon's file together. Such a file is left as it is.
bool LinesHoldTheWholeFile(const SzListPtr& lines, const struct stat& file) {
    off_t length = 0;
    for (int32_t i = 0; i < lines->nItem; ++i) length += static_cast<off_t>(std::strlen(lines->ppItem[i]));
    return length == file.st_size;
}

bool IsReplacedLine(const char* line, SzListPtr& words, const SzHashPtr& settings) {
    return SplitsIntoTwoWords(line, words) && VLIBCGetLookDict(settings.get(), VLIBCSzListGet(words.get(), 0)) >= 0;
}

// Writes the configuration anew: one line per setting of the map, in the map's key order,
// then every old line byte for byte but the two-word lines of those keywords, exactly as
// spelt.
int RewriteSSHDConfig(const SzHashPtr& settings) {
    if (!settings) {
        SSH_SET_ERROR(kErrArgument);
        return -1;
    }
    if (!VLIBCFileExist(kSshdConfig)) {
        SSH_LOG_ERR("File does not exist [%s]", kSshdConfig);
        return -1;
    }
    SzListPtr words(VLIBCSzListAlloc(kConfContainerSize));
    SzListPtr lines(words ? VLIBCSzListAlloc(kConfContainerSize) : nullptr);
    SzListPtr keys(lines ? VLIBCSzListAlloc(kConfContainerSize) : nullptr);
    if (!keys) {
        SSH_SET_ERROR(kErrNoMemory);
        return -1;
    }

    ConfigLock lock;
    if (!lock.Take()) {
        SSH_LOG_ERR("Lock failed. [0x%04X %s:%d]", VLIBC_LAST_ERROR);
        return -1;
    }
    struct stat old {};
    if (stat(kSshdConfig, &old) != 0 ||
        WithAddress(lines, [](SzList** list) { return VLIBCFileReadLines(kSshdConfig, list); }) < 0 ||
        !LinesHoldTheWholeFile(lines, old)) {
        SSH_SET_ERROR(kErrConfRead);
        return -1;
    }
    if (WithAddress(keys, [&settings](SzList** list) { return VLIBCSzHashEnumKey(settings.get(), list); }) < 0) {
        SSH_SET_ERROR(kErrConfRead);
        return -1;
    }

    NewConfigFile file(kSshdConfig);
    if (!file.Create()) return -1;
    for (int32_t i = 0; i < keys->nItem; ++i) {
        const char* keyword = VLIBCSzListGet(keys.get(), i);
        const char* value = VLIBCSzHashGetValue(settings.get(), keyword);
        if (value == nullptr) {
            SSH_SET_ERROR(kErrConfRead);
            return -1;
        }
        if (std::fprintf(file.stream(), "%s %s\n", keyword, value) < 0) {
            SSH_SET_ERROR(kErrConfWrite);
            return -1;
        }
    }
    for (int32_t i = 0; i < lines->nItem; ++i) {
        const char* line = VLIBCSzListGet(lines.get(), i);
        if (IsReplacedLine(line, words, settings)) continue;
        if (std::fputs(line, file.stream()) < 0) {
            SSH_SET_ERROR(kErrConfWrite);
            return -1;
        }
    }
    if (!FlushWithOldOwnership(file.stream(), old) || !file.Close()) {
        SSH_SET_ERROR(kErrConfWrite);
        return -1;
    }
    if (std::rename(file.name(), kSshdConfig) != 0) {
        SSH_SET_ERROR(kErrConfRename);
        return -1;
    }
    file.Installed();
    // The new content is in place, but it may not survive a power cut: that is a failure.
    if (!FlushFolder(kSshdConfigFolder)) {
        SSH_SET_ERROR(kErrConfWrite);
        return -1;
    }
    return 0;
}

}  // namespace
}  // namespace vornssh

SSH_EXPORT int VORNServiceSSHConfSet(const SSH_CONF* conf) noexcept {
    using namespace vornssh;
    // Refused before anything is stored, the port included.
    if (!IsSafeRecord(conf)) {
        SSH_SET_ERROR(kErrArgument);
        return -1;
    }
    SzHashPtr settings(VLIBCSzHashAlloc(kConfContainerSize));
    if (!settings) {
        SSH_SET_ERROR(kErrNoMemory);
        return -1;
    }
    if (VORNServiceSSHPortSet(conf->port) < 0) return -1;
    for (const SettingName& name : kSettingNames) {
        const char* value = conf->*name.field;
        if (value[0] == '\0') continue;
        if (StoreSetting(settings, name.keyword, value) < 0) {
            SSH_SET_ERROR(kErrConfRead);
            return -1;
        }
    }
    return RewriteSSHDConfig(settings) < 0 ? -1 : 0;
}
