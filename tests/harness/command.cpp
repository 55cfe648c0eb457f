// SPDX-License-Identifier: MIT
#include "command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "vorn/unique_fd.h"

namespace vorntest {
namespace {

// Runs a child program with pipes on its standard streams and serves them all from one poll loop,
// then reaps the child and turns its wait status into a number. The deadline is fixed once, and
// Remaining works out the time left for each poll, so steady output cannot extend it. Time already
// past becomes 0, because poll takes a negative timeout as no limit.
int Remaining(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& input,
                         std::chrono::milliseconds timeout, ErrorStream errorStream) {
    CommandResult result;
    if (argv.empty()) return result;
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0) return result;
    vorn::UniqueFd outRead(out[0]), outWrite(out[1]);
    if (pipe2(in, O_CLOEXEC) != 0) return result;
    vorn::UniqueFd inRead(in[0]), inWrite(in[1]);
    int err[2] = {-1, -1};
    if (errorStream == ErrorStream::Apart && pipe2(err, O_CLOEXEC) != 0) return result;
    vorn::UniqueFd errRead(err[0]), errWrite(err[1]);

    std::vector<char*> args;
    // The pointers borrow the strings of argv. The array is built before the fork, so the child
    // needs no allocation between fork and exec.
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return result;
    if (pid == 0) {
        dup2(inRead.get(), STDIN_FILENO);
        dup2(outWrite.get(), STDOUT_FILENO);
        dup2(errWrite ? errWrite.get() : outWrite.get(), STDERR_FILENO);
        // An ignored SIGPIPE would stay ignored across exec, so the program gets the default
        // action back.
        signal(SIGPIPE, SIG_DFL);
        execvp(args[0], args.data());
        // Reached only when exec fails; the caller then sees status 127. Unlike exit, _exit does
        // not flush stdio buffers copied from the parent.
        _exit(127);
    }
    // The parent must drop its copies of the child's ends: while it held a write end, the reads
    // below would never see the end of the stream.
    inRead.reset();
    outWrite.reset();
    errWrite.reset();

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t written = 0;
    if (input.empty()) inWrite.reset();
    // A blocking write of a large input could stall here while the child waits for its own output
    // to be read.
    fcntl(inWrite.get(), F_SETFL, O_NONBLOCK);
    // Reads one chunk of a stream into text; the stream ends at its end or on an error.
    const auto drain = [](vorn::UniqueFd& stream, std::string& text) {
        char chunk[4096];
        const ssize_t got = read(stream.get(), chunk, sizeof chunk);
        if (got > 0) {
            text.append(chunk, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            stream.reset();
        }
    };
    while (outRead || errRead) {
        pollfd fds[3] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}, {inWrite.get(), POLLOUT, 0}};
        const int ready = poll(fds, 3, Remaining(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        // Any event counts, not only POLLIN: a closed pipe may report POLLHUP alone, and the read
        // must still run to find the end.
        if (outRead && fds[0].revents != 0) drain(outRead, result.output);
        if (errRead && fds[1].revents != 0) drain(errRead, result.errors);
        if (inWrite && fds[2].revents != 0) {
            const ssize_t put = write(inWrite.get(), input.data() + written, input.size() - written);
            if (put > 0) written += static_cast<size_t>(put);
            // A full pipe or an interruption is tried again next round. Closing after the last
            // byte gives the child its end of input.
            if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) inWrite.reset();
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace vorntest
