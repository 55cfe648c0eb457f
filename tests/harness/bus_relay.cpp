// SPDX-License-Identifier: MIT
#include "bus_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace vorntest {
namespace {

constexpr char kManagerName[] = "org.freedesktop.systemd1";
constexpr std::string_view kAuthEnd = "BEGIN\r\n";
// Numbers of the D-Bus wire format: the message type stands in byte 1 of a message, the field
// codes at the start of each header field.
constexpr uint8_t kMethodCall = 1;
constexpr uint8_t kFieldMember = 3;
constexpr uint8_t kFieldDestination = 6;

// A stream socket and the address of path; -1 when path does not fit.
int SocketFor(const std::string& path, sockaddr_un& address) {
    address = sockaddr_un {};
    address.sun_family = AF_UNIX;
    // The path needs room for its NUL as well, so a path exactly as long as sun_path is refused.
    if (path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

int ListenAt(const std::string& path) {
    sockaddr_un address {};
    const int fd = SocketFor(path, address);
    if (fd < 0) return -1;
    // bind fails when the path already exists, so a socket file left there has to go first.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int ConnectTo(const std::string& path) {
    sockaddr_un address {};
    const int fd = SocketFor(path, address);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A write to a socket may take just a part of the data, so this goes on until all of it is out.
// The descriptors block, so a slow reader holds up the whole relay meanwhile.
bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t put = write(fd, data, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        data += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

// Rounds up to the next multiple: 21 aligned to 8 is 24, and 16 stays 16.
size_t Align(size_t at, size_t to) { return (at + to - 1) / to * to; }

// A message's unsigned 32-bit field, in the message's own byte order.
uint32_t U32(const std::string& m, size_t at) {
    // The copy avoids a misaligned read. 'B' in byte 0 marks a big-endian message, whose value is
    // swapped; any other is taken as the host holds it.
    uint32_t value = 0;
    std::memcpy(&value, m.data() + at, sizeof value);
    return m[0] == 'B' ? __builtin_bswap32(value) : value;
}

// Where a method call's destination and member stand in its header (0: absent).
struct CallFields {
    // A view into the message that was parsed, valid as long as that string lives and is not
    // resized.
    std::string_view destination;
    size_t member = 0;
};
// Walks the header's field array, which starts at byte 16 and whose length stands at byte 12. The
// message must be complete. For a member "Get" at 16, the code is at 16, the type's signature at
// 17 to 19, the text's length at 20 and the text at 24; its NUL ends at 28, so the next field
// starts at 32.
CallFields FieldsOf(const std::string& m) {
    CallFields fields;
    const size_t end = 16 + U32(m, 12);
    for (size_t at = 16; Align(at, 8) < end;) {
        at = Align(at, 8);
        const auto code = static_cast<uint8_t>(m[at]);
        const size_t signatureLength = static_cast<uint8_t>(m[at + 1]);
        const char type = m[at + 2];
        // Skips the code, the signature's length byte, the signature itself and its NUL, to where
        // the value or its padding starts.
        at += 2 + signatureLength + 1;
        if (type == 's' || type == 'o') {
            at = Align(at, 4);
            const uint32_t length = U32(m, at);
            if (code == kFieldDestination) fields.destination = std::string_view(m).substr(at + 4, length);
            if (code == kFieldMember) fields.member = at + 4;
            at += 4 + length + 1;
        } else if (type == 'g') {
            // A signature value has a one-byte length and needs no alignment, unlike the strings
            // above.
            at += 1 + static_cast<uint8_t>(m[at]) + 1;
        } else {
            at = Align(at, 4) + 4;  // 'u', the only other type a header field has
        }
    }
    return fields;
}

// One connection passed through: the client's side and the bus's.
struct Pair {
    int client = -1;
    int bus = -1;
    bool failing = false;
    bool authenticated = false;  // the client has sent BEGIN: messages follow
    bool faulted = false;        // the fault was applied to the first call to the manager
    std::string fromClient;      // what waits to be passed on
};

// Passes on what the client sent, with the fault applied to the first call to the manager;
// false when the bus's side is gone.
bool PassOn(Pair& pair, RelayFault fault) {
    std::string& in = pair.fromClient;
    if (!pair.authenticated) {
        const size_t end = in.find(kAuthEnd);
        if (end == std::string::npos) {
            // The authentication's lines, passed on as they come, all but a tail that may hold a
            // part of BEGIN.
            const size_t keep = std::min(in.size(), kAuthEnd.size() - 1);
            if (!WriteAll(pair.bus, in.data(), in.size() - keep)) return false;
            in.erase(0, in.size() - keep);
            return true;
        }
        // Everything up to and including BEGIN goes out here; what follows it in the buffer is
        // already a message and falls through to the loop below.
        if (!WriteAll(pair.bus, in.data(), end + kAuthEnd.size())) return false;
        in.erase(0, end + kAuthEnd.size());
        pair.authenticated = true;
    }
    // The fixed part of a header is 16 bytes, and both lengths needed for the message's size lie
    // within it.
    while (in.size() >= 16) {
        // The header is padded to 8 bytes before the body: with 109 bytes of fields and a body of
        // 8, that is 125 rounded up to 128, plus 8, so 136. An incomplete message waits in the
        // buffer for more data.
        const size_t size = Align(16 + U32(in, 12), 8) + U32(in, 4);
        if (in.size() < size) break;
        std::string message = in.substr(0, size);
        in.erase(0, size);
        // Calls to the bus itself, such as Hello, have another destination and pass unchanged, so
        // the connection is set up normally before the fault strikes.
        if (pair.failing && !pair.faulted && static_cast<uint8_t>(message[1]) == kMethodCall) {
            const CallFields fields = FieldsOf(message);
            if (fields.destination == kManagerName && fields.member != 0) {
                pair.faulted = true;
                // "Get" becomes "Xet", "StartUnit" "XtartUnit": no method of the manager's.
                if (fault == RelayFault::MethodError) message[fields.member] = 'X';
            }
        }
        // The messages are still taken off the buffer and the connection stays open, so the client
        // sees a missing answer rather than a closed socket.
        if (pair.faulted && fault == RelayFault::Silence) continue;
        if (!WriteAll(pair.bus, message.data(), message.size())) return false;
    }
    return true;
}

// Serves all connections from one poll loop. Client data goes through PassOn, which may apply the
// fault; the bus's answers are copied back as they come. The loop ends by exiting the process.
[[noreturn]] void Relay(int listener, const std::string& upstream, int failing, RelayFault fault, int accepts) {
    std::vector<std::unique_ptr<Pair>> pairs;
    int accepted = 0;
    for (;;) {
        // Rebuilt each round to match pairs: the listener is entry 0, and pair i has its client at
        // 1 + 2 * i and its bus at 2 + 2 * i.
        std::vector<pollfd> fds = {{listener, POLLIN, 0}};
        for (const auto& pair : pairs) {
            fds.push_back({pair->client, POLLIN, 0});
            fds.push_back({pair->bus, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            _exit(1);
        }
        // A connection accepted now is polled from the next round on.
        const size_t polled = pairs.size();
        if ((fds[0].revents & POLLIN) != 0) {
            const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                const int number = ++accepted;
                // Told before the connection is served: once a call has had its answer, it is counted.
                if (!WriteAll(accepts, "+", 1)) _exit(1);
                if (number == failing && fault == RelayFault::Reset) {
                    close(client);
                } else {
                    auto pair = std::make_unique<Pair>();
                    pair->client = client;
                    pair->bus = ConnectTo(upstream);
                    pair->failing = number == failing;
                    pairs.push_back(std::move(pair));
                }
            }
        }
        for (size_t i = 0; i < polled; ++i) {
            Pair& pair = *pairs[i];
            bool open = pair.bus >= 0;
            char chunk[65536];
            // A hangup or an error is read as well, since poll would otherwise report it again at
            // once and the loop would spin.
            if (open && (fds[1 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const ssize_t got = read(pair.client, chunk, sizeof chunk);
                if (got > 0) {
                    pair.fromClient.append(chunk, static_cast<size_t>(got));
                    open = PassOn(pair, fault);
                } else if (got == 0 || errno != EINTR) {
                    open = false;
                }
            }
            if (open && (fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const ssize_t got = read(pair.bus, chunk, sizeof chunk);
                if (got > 0) {
                    open = WriteAll(pair.client, chunk, static_cast<size_t>(got));
                } else if (got == 0 || errno != EINTR) {
                    open = false;
                }
            }
            // When either side ends, both are closed. The pair is marked with -1 and erased after
            // the loop, because erasing it here would shift the later pairs away from their
            // entries in fds.
            if (!open) {
                close(pair.client);
                if (pair.bus >= 0) close(pair.bus);
                pair.client = pair.bus = -1;
            }
        }
        std::erase_if(pairs, [](const std::unique_ptr<Pair>& pair) { return pair->client < 0; });
    }
}

}  // namespace

const char* RelayFaultName(RelayFault fault) {
    switch (fault) {
    case RelayFault::None: return "none";
    case RelayFault::Reset: return "the connection reset";
    case RelayFault::MethodError: return "a method error";
    case RelayFault::Silence: return "no answer until the deadline";
    }
    return "?";
}

BusRelay::BusRelay(const std::string& upstream, const std::string& path, int failing, RelayFault fault) : path_(path) {
    constexpr std::string_view kUnixPath = "unix:path=";
    if (upstream.rfind(kUnixPath, 0) != 0) throw std::runtime_error("relay: not a unix:path= address: " + upstream);
    const std::string upstreamPath = upstream.substr(kUnixPath.size());
    int accepts[2];
    if (pipe2(accepts, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("relay: pipe failed");
    // Listening starts before the fork, so a client can connect as soon as the constructor
    // returns; the backlog holds it until the relay accepts.
    const int listener = ListenAt(path);
    if (listener < 0) {
        close(accepts[0]);
        close(accepts[1]);
        throw std::runtime_error("relay: cannot listen at " + path + ": " + std::strerror(errno));
    }
    pid_ = fork();
    if (pid_ == 0) {
        // The relay is killed if the thread that created it ends without running the destructor.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Writing to a peer that has gone then returns an error, which closes that one pair
        // instead of ending the process.
        signal(SIGPIPE, SIG_IGN);
        close(accepts[0]);
        const int flags = fcntl(accepts[1], F_GETFL);
        // The relay's end of the pipe may block, so a full pipe delays a count rather than losing
        // it. The reading end keeps O_NONBLOCK, which Connections needs.
        fcntl(accepts[1], F_SETFL, flags & ~O_NONBLOCK);
        Relay(listener, upstreamPath, failing, fault, accepts[1]);
    }
    close(listener);
    close(accepts[1]);
    accepts_ = accepts[0];
    if (pid_ < 0) {
        close(accepts_);
        throw std::runtime_error("relay: fork failed");
    }
}

BusRelay::~BusRelay() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    unlink(path_.c_str());
    if (accepts_ >= 0) close(accepts_);
}

// Drains the pipe and adds to the running total, one byte per connection. The read fails at once
// when the pipe is empty, which ends the loop: after three connections it returns 3, and after one
// more 4.
int BusRelay::Connections() {
    char bytes[64];
    for (ssize_t got; (got = read(accepts_, bytes, sizeof bytes)) > 0;) counted_ += static_cast<int>(got);
    return counted_;
}

}  // namespace vorntest
