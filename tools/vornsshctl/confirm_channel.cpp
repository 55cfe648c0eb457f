// SPDX-License-Identifier: MIT
#include "confirm_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "ctl_util.h"
#include "try_state.h"

namespace vornsshctl {
namespace {

// Carries one confirmation from a process of root to the try that waits for it, over a local
// packet socket. The waiting side calls Listen, then TakeRequest for a pending connection, then
// Answer, which hangs up; Close withdraws the name. SendConfirmation is the other end: it examines
// the folder and the socket, connects, checks the peer, sends the request and turns the reply into
// a ConfirmAnswer. Both ends share the message texts and Receive, so a change to the format must
// fit both.
constexpr char kRequest[] = "confirm\n";
constexpr char kAnswer[] = "kept\n";
constexpr char kRefusal[] = "refused ";
constexpr int kExchangeMs = 10000;

std::string SocketPath() { return std::string(kStateFolder) + "/" + kConfirmSocketName; }

sockaddr_un SocketAddress() {
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string path = SocketPath();
    // Nothing checks the length here: the path is 28 characters, 29 bytes with its NUL, and
    // sun_path holds 108. A longer folder or socket name must stay within that.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// The peer's credentials as the kernel took them when it connected: root's, and its process.
bool PeerIsRoot(int fd, pid_t* pid = nullptr) {
    ucred peer {};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != 0) return false;
    if (pid != nullptr) *pid = peer.pid;
    return true;
}

// Reads one short message within the exchange's deadline.
std::string Receive(int fd) {
    pollfd readable {fd, POLLIN, 0};
    int polled;
    while ((polled = poll(&readable, 1, kExchangeMs)) < 0 && errno == EINTR) {
    }
    // Time running out, a failed poll, a hang-up and an empty message all come back as "", which
    // callers take as no valid message.
    if (polled != 1) return "";
    char message[1024] = {};
    // The socket keeps message boundaries, so one recv takes a whole message; anything past 1023
    // bytes is dropped.
    const ssize_t got = recv(fd, message, sizeof message - 1, MSG_DONTWAIT);
    return got > 0 ? std::string(message, static_cast<size_t>(got)) : "";
}

bool Send(int fd, const char* message) {
    const size_t length = std::strlen(message);
    // MSG_NOSIGNAL turns a peer that has hung up into a failed send instead of a SIGPIPE that
    // would end the process.
    return send(fd, message, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

}  // namespace

vorn::UniqueFd OpenStateFolder(bool create, std::string& problem) {
    return OpenPrivateFolder(kStateFolder, create, problem);
}

bool ConfirmListener::Listen(std::string& problem) {
    const vorn::UniqueFd folder = OpenStateFolder(true, problem);
    if (!folder) return false;
    // A socket left by a try that was killed; only one try runs at a time (the caller's lock).
    unlinkat(folder.get(), kConfirmSocketName, 0);
    // Non-blocking, so that accept4 in TakeRequest returns at once when no connection is pending.
    socket_.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const sockaddr_un address = SocketAddress();
    if (!socket_ || bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(socket_.get(), 4) != 0) {
        // Built before the reset, whose close could change errno.
        problem = std::string("cannot listen at ") + SocketPath() + ": " + SystemWords(errno);
        socket_.reset();
        return false;
    }
    return true;
}

bool ConfirmListener::TakeRequest(Request& request) {
    request.connection.reset(accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // Credentials come first: a peer that is not root is dropped without waiting up to 10 seconds
    // for its message.
    if (!request.connection || !PeerIsRoot(request.connection.get(), &request.peer) ||
        Receive(request.connection.get()) != kRequest) {
        request.connection.reset();
        return false;
    }
    return true;
}

void ConfirmListener::Answer(Request& request, const std::string& refusal) {
    // One message; a refusal longer than the confirming side reads is cut.
    const std::string answer = refusal.empty() ? std::string(kAnswer) : kRefusal + refusal.substr(0, 900) + "\n";
    Send(request.connection.get(), answer.c_str());
    request.connection.reset();
}

void ConfirmListener::Close() {
    // Makes a second Close, such as the destructor's, do nothing, so it cannot unlink a socket
    // that a later listener has bound under the same name.
    if (!socket_) return;
    unlink(SocketPath().c_str());
    socket_.reset();
}

void RemoveListenerLeftBehind() {
    std::string problem;
    const vorn::UniqueFd folder = OpenStateFolder(false, problem);
    if (folder) unlinkat(folder.get(), kConfirmSocketName, 0);
}

ConfirmAnswer SendConfirmation(std::string& problem) {
    const vorn::UniqueFd folder = OpenStateFolder(false, problem);
    if (!folder) {
        // Reads the errno of the failed open, so no other call may come between.
        if (errno == ENOENT) return ConfirmAnswer::NoneWaiting;
        return ConfirmAnswer::Failed;
    }
    struct stat info {};
    // A link is examined itself, not its target, and so fails the socket test below.
    if (fstatat(folder.get(), kConfirmSocketName, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return ConfirmAnswer::NoneWaiting;
        problem = std::string("cannot examine ") + SocketPath() + ": " + SystemWords(errno);
        return ConfirmAnswer::Failed;
    }
    if (!S_ISSOCK(info.st_mode) || info.st_uid != 0) {
        problem = SocketPath() + " is not root's socket; refusing it";
        return ConfirmAnswer::Failed;
    }
    const vorn::UniqueFd connection(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    const sockaddr_un address = SocketAddress();
    if (!connection || connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Refused means the name is there but nobody listens, as after a killed try; ENOENT means
        // it was removed since fstatat.
        if (errno == ECONNREFUSED || errno == ENOENT) return ConfirmAnswer::NoneWaiting;
        problem = std::string("cannot connect to ") + SocketPath() + ": " + SystemWords(errno);
        return ConfirmAnswer::Failed;
    }
    // The answer must come from root's waiting try, not from whoever might listen there.
    if (!PeerIsRoot(connection.get())) {
        problem = SocketPath() + " is not served by root; refusing it";
        return ConfirmAnswer::Failed;
    }
    if (!Send(connection.get(), kRequest)) {
        problem = std::string("cannot send the confirmation: ") + SystemWords(errno);
        return ConfirmAnswer::Failed;
    }
    // A try that ran out of time meanwhile hangs up without the answer.
    const std::string answer = Receive(connection.get());
    if (answer == kAnswer) return ConfirmAnswer::Kept;
    if (answer.rfind(kRefusal, 0) == 0 && answer.back() == '\n') {
        // Strips the prefix and the newline: "refused busy\n" has 13 characters, so 13 - 8 - 1 = 4
        // are kept, "busy".
        problem = answer.substr(std::strlen(kRefusal), answer.size() - std::strlen(kRefusal) - 1);
        return ConfirmAnswer::Refused;
    }
    return ConfirmAnswer::NoneWaiting;
}

}  // namespace vornsshctl
