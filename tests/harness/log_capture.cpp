// SPDX-License-Identifier: MIT
#include "log_capture.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace vorntest {
namespace {

constexpr char kSyncMarker[] = "<7>vorntest-sync";
constexpr auto kSyncDeadline = std::chrono::seconds(10);

struct Received {
    std::mutex mutex;
    std::vector<LogLine> lines;
    unsigned long syncs = 0;
};

// Never destroyed: the receiver thread is detached and may still be storing a line while the
// program exits, after the destructors of statics have run.
Received& Inbox() {
    static Received& inbox = *new Received;
    return inbox;
}

int& SocketFd() {
    static int fd = -1;
    return fd;
}

// glibc writes "<PRI>Mmm dd hh:mm:ss TAG: MESSAGE"; the library's messages begin "unit:line ".
LogLine Parse(const std::string& datagram) {
    LogLine line;
    const size_t close = datagram.find('>');
    if (datagram.empty() || datagram[0] != '<' || close == std::string::npos) return line;
    line.level = std::atoi(datagram.substr(1, close - 1).c_str()) & 7;
    const size_t tagEnd = datagram.find(": ", close + 16);
    line.text = tagEnd == std::string::npos ? "" : datagram.substr(tagEnd + 2);
    const size_t colon = line.text.find(':');
    const size_t blank = line.text.find(' ');
    if (colon != std::string::npos && blank != std::string::npos && colon < blank) {
        const std::string number = line.text.substr(colon + 1, blank - colon - 1);
        if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos) {
            line.unit = line.text.substr(0, colon);
            line.line = std::atoi(number.c_str());
            line.body = line.text.substr(blank + 1);
        }
    }
    return line;
}

void Receive(int fd) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Everything this thread allocates, it allocates holding the lock: see HoldAcrossFork.
        Received& inbox = Inbox();
        std::lock_guard<std::mutex> hold(inbox.mutex);
        std::string datagram(buffer, static_cast<size_t>(n));
        while (!datagram.empty() && (datagram.back() == '\0' || datagram.back() == '\n')) {
            datagram.pop_back();
        }
        if (datagram == kSyncMarker) {
            ++inbox.syncs;
        } else {
            inbox.lines.push_back(Parse(datagram));
        }
    }
}

// A datagram sent to our own socket after the library's lines: once it is back, every line
// sent before it has been received too. False when it did not come back in time.
bool Sync() {
    if (SocketFd() < 0) return true;
    Received& inbox = Inbox();
    unsigned long before = 0;
    {
        std::lock_guard<std::mutex> hold(inbox.mutex);
        before = inbox.syncs;
    }
    const int client = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    sendto(client, kSyncMarker, sizeof kSyncMarker - 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    close(client);
    const auto deadline = std::chrono::steady_clock::now() + kSyncDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> hold(inbox.mutex);
            if (inbox.syncs != before) return true;
        }
        usleep(100);
    }
    return false;
}

// A child forked while this thread was inside the allocator would inherit the allocator's lock
// held, and hang at its first allocation (AddressSanitizer's allocator has no fork handlers).
// Forks wait until the receiver is outside its critical section, where it allocates nothing.
void HoldAcrossFork() {
    pthread_atfork([] { Inbox().mutex.lock(); }, [] { Inbox().mutex.unlock(); }, [] { Inbox().mutex.unlock(); });
}

}  // namespace

bool StartLogCapture() {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "sandbox: cannot bind /dev/log: %s\n", std::strerror(errno));
        return false;
    }
    // Every user may log, as through the system's own socket: callers that are not root log too.
    if (chmod("/dev/log", 0666) != 0) {
        std::fprintf(stderr, "sandbox: cannot open /dev/log to every user: %s\n", std::strerror(errno));
        return false;
    }
    SocketFd() = fd;
    HoldAcrossFork();
    std::thread(Receive, fd).detach();
    return true;
}

std::vector<LogLine> TakeLogLines() {
    const bool synced = Sync();
    Received& inbox = Inbox();
    std::lock_guard<std::mutex> hold(inbox.mutex);
    std::vector<LogLine> taken;
    taken.swap(inbox.lines);
    // A line no library logs, so that a check of the log fails instead of passing on a part.
    if (!synced) taken.push_back(LogLine {0, "vorntest: the log socket did not answer in time", "", 0, ""});
    return taken;
}

}  // namespace vorntest
