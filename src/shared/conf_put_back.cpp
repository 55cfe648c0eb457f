// SPDX-License-Identifier: MIT
// The daemon configuration put back under the rewrite's lock (vornsshctl's tries).
#include <fcntl.h>
#include <sys/uio.h>

#include "vorn/fileio.h"
#include "vorn/held_core_lock.h"
#include "vorn/unique_fd.h"
#include "vorn/write_target.h"
#include "vornssh_shared.h"

namespace vornssh {

bool PutBackDaemonConfig(std::string_view bytes, const struct stat& old, std::string& refusal) {
    // The put-back goes ahead even without its turn: a change nobody confirmed must not stay
    // because another writer kept the lock.
    const vorn::HeldCoreLock lock(kConfLock, kConfLockWait);
    vorn::WriteTarget target;
    bool done = vorn::ResolveWriteTarget(kSshdConfig, target, refusal);
    if (done) {
        const vorn::UniqueFd folder(open(target.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const iovec part{const_cast<char*>(bytes.data()), bytes.size()};
        done = folder && vorn::ReplaceFile(folder.get(), target.base.c_str(), old, std::span<const iovec>(&part, 1)) ==
                             vorn::ReplaceStep::Done;
    }
    return done;
}

}  // namespace vornssh
