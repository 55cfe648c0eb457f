// SPDX-License-Identifier: MIT
// Builds against the installed headers and libraries as C++: the functions are noexcept.
#include <vorncore.h>
#include <vornssh.h>

#include <cstddef>
#include <type_traits>

static_assert(std::is_standard_layout_v<SSH_CONF> && offsetof(SSH_CONF, macs) == 4 + 2 * 1024);
static_assert(noexcept(VORNServiceSSHPortSet(22)) && noexcept(VLIBCErrGet()));
static_assert(VLIBC_LOCK_WORD(0x400002, VLIBC_LOCK_EX | VLIBC_LOCK_NB) == 0x40000206);

int main() {
    // Refused before any file is looked at.
    return VORNServiceSSHPortSet(0) == -1 && VLIBCErrGet() == VLIBC_ERR_ARG ? 0 : 1;
}
