/* SPDX-License-Identifier: MIT */
// A relay between the library and the test's own bus: every connection passes through to the
// manager's bus as it is, except one, which fails in the way the test asks. That way a test makes
// exactly the Nth connection of a call fail, as a flood of connections to the system bus, a
// manager that refuses or a manager too busy to answer would make it fail.
#pragma once

#include <sys/types.h>

#include <string>

namespace vorntest {

enum class RelayFault {
    None,
    Reset,        // closed as soon as it is accepted, before a byte is read
    MethodError,  // the first call to the manager names a method the manager does not have: it answers an error
    Silence,      // the first call to the manager and all that follows it are never passed on
};

const char* RelayFaultName(RelayFault fault);

class BusRelay {
public:
    // Listens at path and passes each connection on to upstream (a "unix:path=" address); the
    // failing-th connection (counted from 1; 0 for none) fails with fault. Throws
    // std::runtime_error when it cannot listen.
    BusRelay(const std::string& upstream, const std::string& path, int failing, RelayFault fault);
    BusRelay(const BusRelay&) = delete;
    BusRelay& operator=(const BusRelay&) = delete;
    // Ends the relay's process and every connection with it.
    ~BusRelay();

    // The address to give the library.
    std::string Address() const { return "unix:path=" + path_; }
    // The connections accepted so far.
    int Connections();

private:
    std::string path_;
    pid_t pid_ = -1;
    int accepts_ = -1;  // a byte from the relay's process for each connection it accepted
    int counted_ = 0;
};

}  // namespace vorntest
