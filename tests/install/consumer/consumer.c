/* SPDX-License-Identifier: MIT */
/* Builds against the installed headers and libraries; the record's layout is part of the ABI. */
#include <stddef.h>
#include <vorncore.h>
#include <vornssh.h>

_Static_assert(offsetof(SSH_CONF, ciphers) == 4, "port comes first");
_Static_assert(sizeof(SSH_CONF) == 4 + 3 * 1024, "three 1024-byte strings follow");
_Static_assert(VLIBC_LOCK_WORD(0x400001, VLIBC_LOCK_EX | VLIBC_LOCK_NB) == 0x40000106, "a lock word is a constant");

int main(void) {
    /* Refused before any file is looked at. */
    return VORNServiceSSHPortGet(NULL) == -1 && VLIBCErrGet() == VLIBC_ERR_ARG ? 0 : 1;
}
