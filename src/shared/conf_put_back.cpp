// SPDX-License-Identifier: MIT
// The daemon configuration put back under the rewrite's lock (vornsshctl's tries): whole, or
// only a try's lists where the file changed after the try's rewrite.
#include <fcntl.h>
#include <sys/uio.h>

#include "vorn/fileio.h"
#include "vorn/held_core_lock.h"
#include "vorn/unique_fd.h"
#include "vorn/write_target.h"
#include "vornssh_shared.h"

namespace vornssh {
namespace {

bool Replace(const vorn::WriteTarget& target, std::string_view bytes, const struct stat& old) {
    const vorn::UniqueFd folder(open(target.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const iovec part {const_cast<char*>(bytes.data()), bytes.size()};
    return folder && vorn::ReplaceFile(folder.get(), target.base.c_str(), old, std::span<const iovec>(&part, 1)) ==
                         vorn::ReplaceStep::Done;
}

}  // namespace

bool PutBackDaemonConfig(std::string_view bytes, const struct stat& old, std::string& refusal) {
    // The put-back goes ahead even without its turn: a change nobody confirmed must not stay
    // because another writer kept the lock.
    const vorn::HeldCoreLock lock(kConfLock, kLockWait);
    vorn::WriteTarget target;
    return vorn::ResolveWriteTarget(kSshdConfig, target, refusal) && Replace(target, bytes, old);
}

bool RevertDaemonConfig(std::string_view before, std::string_view rewritten, const struct stat& old,
                        RevertResult& result, std::string& refusal) {
    result = RevertResult {};
    // Without its turn as PutBackDaemonConfig: the file is still read, and what another writer
    // renames in meanwhile is lost as before.
    const vorn::HeldCoreLock lock(kConfLock, kLockWait);
    vorn::WriteTarget target;
    if (!vorn::ResolveWriteTarget(kSshdConfig, target, refusal)) return false;
    std::string now;
    struct stat present {};
    const vorn::UniqueFd in(open(target.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // A file that cannot be read, or is gone, holds nothing of anyone's to keep.
    const bool read = in && fstat(in.get(), &present) == 0 &&
                      vorn::ReadAll(in.get(), now, present.st_size > 0 ? static_cast<size_t>(present.st_size) : 0);
    if (!read || now == rewritten) {
        if (!Replace(target, before, old)) return false;
        result.kind = RevertKind::Whole;
        return true;
    }
    if (!UndoListRewrite(before, rewritten, now, result.undo)) {
        // A configuration nobody confirmed must not stay because it cannot be told apart.
        if (!Replace(target, before, old)) return false;
        result.kind = RevertKind::Unrecognised;
        return true;
    }
    if (result.undo.bytes != now && !Replace(target, result.undo.bytes, present)) return false;
    result.kind = RevertKind::Lists;
    return true;
}

}  // namespace vornssh
