// SPDX-License-Identifier: MIT
#include "confirm_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace vornsshctl {
namespace {

// Both sides compare a whole message for equality, newline included. Send leaves off the
// terminating zero, so this request travels as 8 bytes.
constexpr char kRequest[] = "confirm\n";
constexpr char kAnswer[] = "kept\n";
// Ten seconds, the wait Receive gives poll, on either side of the exchange.
constexpr int kExchangeMs = 10000;
constexpr mode_t kStateFolderMode = 0700;

std::string SocketPath() { return std::string(kStateFolder) + "/" + kConfirmSocketName; }

sockaddr_un SocketAddress() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = SocketPath();
    // The copy has no length check and relies on both names being short constants: the path is 28
    // characters, 29 bytes with its zero, and sun_path holds 108 on Linux.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// The kernel supplies these credentials, so the peer cannot choose them. The zeroed struct already
// reads as uid 0, which is why getsockopt must succeed before the uid counts.
bool PeerIsRoot(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == 0;
}

// Reads one short message within the exchange's deadline.
std::string Receive(int fd) {
    pollfd readable{fd, POLLIN, 0};
    int polled;
    while ((polled = poll(&readable, 1, kExchangeMs)) < 0 && errno == EINTR) {
    }
    if (polled != 1) return "";
    char message[32] = {};
    // At most 31 bytes are taken, and a longer packet is cut there, so it matches neither
    // constant. Timeout, error and hang-up all come back as an empty string, which matches neither
    // as well.
    const ssize_t got = recv(fd, message, sizeof message - 1, MSG_DONTWAIT);
    return got > 0 ? std::string(message, static_cast<size_t>(got)) : "";
}

bool Send(int fd, const char* message) {
    const size_t length = std::strlen(message);
    // MSG_NOSIGNAL turns a peer that has hung up into a failed send instead of a SIGPIPE that
    // would end the process.
    return send(fd, message, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

// Reads errno, so call it right after the call that failed.
std::string Reason(const char* what) { return std::string(what) + " " + kStateFolder + ": " + std::strerror(errno); }

}  // namespace

vorn::UniqueFd OpenStateFolder(bool create, std::string& problem) {
    // made records that this very call created the folder; one that already existed (EEXIST) goes
    // on to the same checks but never has its mode changed.
    const bool made = create && mkdir(kStateFolder, kStateFolderMode) == 0;
    if (create && !made && errno != EEXIST) {
        problem = Reason("cannot make");
        return vorn::UniqueFd();
    }
    // O_NOFOLLOW and O_DIRECTORY refuse a link or a plain file. The checks below use the
    // descriptor, so the folder examined is the one returned.
    vorn::UniqueFd folder(open(kStateFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        problem = Reason("cannot open");
        return folder;
    }
    struct stat info {};
    if (fstat(folder.get(), &info) != 0) {
        problem = Reason("cannot examine");
        return vorn::UniqueFd();
    }
    // Whoever may write there could answer for root, or plant a link at a name root writes.
    if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        problem = std::string(kStateFolder) + " belongs to uid " + std::to_string(info.st_uid) +
                  " or is writable by others; refusing it";
        return vorn::UniqueFd();
    }
    // mkdir's mode is cut by the umask: 0177 would leave 0600, which this puts back to 0700.
    if (made && fchmod(folder.get(), kStateFolderMode) != 0) {
        problem = Reason("cannot set the mode of");
        return vorn::UniqueFd();
    }
    return folder;
}

bool ConfirmListener::Listen(std::string& problem) {
    const vorn::UniqueFd folder = OpenStateFolder(true, problem);
    if (!folder) return false;
    // A socket left by a try that was killed; only one try runs at a time (the caller's lock).
    unlinkat(folder.get(), kConfirmSocketName, 0);
    // SOCK_SEQPACKET keeps message boundaries, so one recv yields one message. SOCK_NONBLOCK lets
    // accept4 return at once when no connection is pending.
    socket_.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const sockaddr_un address = SocketAddress();
    if (!socket_ || bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(socket_.get(), 4) != 0) {
        problem = std::string("cannot listen at ") + SocketPath() + ": " + std::strerror(errno);
        socket_.reset();
        return false;
    }
    return true;
}

// True only once the answer has been sent as well. A root peer that connects and stays silent
// holds the caller for the length of Receive's wait.
bool ConfirmListener::TakeConfirmation() {
    const vorn::UniqueFd peer(accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer || !PeerIsRoot(peer.get())) return false;
    if (Receive(peer.get()) != kRequest) return false;
    return Send(peer.get(), kAnswer);
}

void ConfirmListener::Close() {
    // Without a socket of its own the listener leaves the path alone, so a second Close, such as
    // the destructor's, does nothing.
    if (!socket_) return;
    // The name goes first, so new clients find nothing; closing the socket then hangs up on those
    // still queued, whose Receive comes back empty.
    unlink(SocketPath().c_str());
    socket_.reset();
}

ConfirmAnswer SendConfirmation(std::string& problem) {
    const vorn::UniqueFd folder = OpenStateFolder(false, problem);
    if (!folder) {
        if (errno == ENOENT) return ConfirmAnswer::NoneWaiting;
        return ConfirmAnswer::Failed;
    }
    struct stat info {};
    // A link is examined itself rather than followed, so it fails the socket test below.
    if (fstatat(folder.get(), kConfirmSocketName, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return ConfirmAnswer::NoneWaiting;
        problem = std::string("cannot examine ") + SocketPath() + ": " + std::strerror(errno);
        return ConfirmAnswer::Failed;
    }
    if (!S_ISSOCK(info.st_mode) || info.st_uid != 0) {
        problem = SocketPath() + " is not root's socket; refusing it";
        return ConfirmAnswer::Failed;
    }
    const vorn::UniqueFd connection(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    const sockaddr_un address = SocketAddress();
    if (!connection || connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // ECONNREFUSED means a socket file whose listener is gone, as a killed try leaves behind;
        // ENOENT means the name vanished after the check above.
        if (errno == ECONNREFUSED || errno == ENOENT) return ConfirmAnswer::NoneWaiting;
        problem = std::string("cannot connect to ") + SocketPath() + ": " + std::strerror(errno);
        return ConfirmAnswer::Failed;
    }
    // The answer must come from root's waiting try, not from whoever might listen there.
    if (!PeerIsRoot(connection.get())) {
        problem = SocketPath() + " is not served by root; refusing it";
        return ConfirmAnswer::Failed;
    }
    if (!Send(connection.get(), kRequest)) {
        problem = std::string("cannot send the confirmation: ") + std::strerror(errno);
        return ConfirmAnswer::Failed;
    }
    // A try that ran out of time meanwhile hangs up without the answer.
    return Receive(connection.get()) == kAnswer ? ConfirmAnswer::Kept : ConfirmAnswer::NoneWaiting;
}

}  // namespace vornsshctl
