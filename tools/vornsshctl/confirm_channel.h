/* SPDX-License-Identifier: MIT */
// How a waiting `conf set --try` learns that the administrator confirmed it from another
// session: a Unix socket in a folder that only root may enter, and a peer that must be root.
#pragma once

#include <string>

#include "vorn/unique_fd.h"

namespace vornsshctl {

inline constexpr char kStateFolder[] = "/run/vornsshctl";
inline constexpr char kConfirmSocketName[] = "confirm.sock";

// Opens /run/vornsshctl, making it (0700, whatever the umask) when create is set and it is
// missing. A folder that is not root's, that another user may write to, or a link in its place
// is refused, never repaired. An empty descriptor on failure, with the reason in problem.
vorn::UniqueFd OpenStateFolder(bool create, std::string& problem);

// The waiting side: listens at /run/vornsshctl/confirm.sock while it lives.
class ConfirmListener {
public:
    ConfirmListener() = default;
    ConfirmListener(const ConfirmListener&) = delete;
    ConfirmListener& operator=(const ConfirmListener&) = delete;
    ~ConfirmListener() { Close(); }

    bool Listen(std::string& problem);
    int fd() const { return socket_.get(); }
    // Takes one pending connection: true when root asked to confirm, which is then answered.
    // Anything else is hung up on.
    bool TakeConfirmation();
    // No confirmation is taken any more: later ones find nobody waiting.
    void Close();

private:
    vorn::UniqueFd socket_;
};

enum class ConfirmAnswer {
    Kept,         // the waiting change took the confirmation and stays
    NoneWaiting,  // no change waits for one
    Failed,       // the channel could not be used (problem says why)
};
// The `confirm` side.
ConfirmAnswer SendConfirmation(std::string& problem);

}  // namespace vornsshctl
