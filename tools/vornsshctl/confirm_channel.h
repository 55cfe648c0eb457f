/* SPDX-License-Identifier: MIT */
// How a waiting `conf set --try` learns that the administrator confirmed it from a new login: a
// Unix socket in a folder that only root may enter, a peer that must be root, and the peer's
// process, which the waiting try judges (it must run in a new login) before it answers.
#pragma once

#include <sys/types.h>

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
    // A confirmation asked for: the connection to answer on and the asking process, as the kernel
    // names it (SO_PEERCRED; 0 where it lies in another PID namespace).
    struct Request {
        vorn::UniqueFd connection;
        pid_t peer = 0;
    };
    // Takes one pending connection: true when root asked to confirm. Anything else is hung up on.
    bool TakeRequest(Request& request);
    // Answers the request: kept when refusal is empty, else refused with it.
    static void Answer(Request& request, const std::string& refusal);
    // No confirmation is taken any more: later ones find nobody waiting.
    void Close();

private:
    vorn::UniqueFd socket_;
};

enum class ConfirmAnswer {
    Kept,         // the waiting change took the confirmation and stays
    Refused,      // the waiting change refused it (problem says why and what to do)
    NoneWaiting,  // no change waits for one here
    Failed,       // the channel could not be used (problem says why)
};
// Removes the socket that a waiting try killed before it closed it left behind.
void RemoveListenerLeftBehind();

// The `confirm` side.
ConfirmAnswer SendConfirmation(std::string& problem);

}  // namespace vornsshctl
