/* SPDX-License-Identifier: MIT */
/*
 * libvornssh.so.7: management of the system's SSH daemon.
 *
 * Every function runs to its end on the caller's thread and returns 0 on success and -1 on
 * failure (VORNServiceSSHIsRegister: 1 or 0). Failures are reported in the system log, under
 * the calling program's identity, and through the core platform library's error state
 * (VLIBCErrGet), as each function documents.
 */
#ifndef VORNSSH_H
#define VORNSSH_H

#include <stdint.h>

/* noexcept where the compiler has it (C++11 on); the functions never throw either way. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define VORNSSH_NOEXCEPT noexcept
#else
#define VORNSSH_NOEXCEPT
#endif
#ifdef __cplusplus
extern "C" {
#endif

#define VORNSSH_API __attribute__((visibility("default")))

/* The daemon's settings as one record. An empty string: not present (read) or not to be
 * changed (write). */
typedef struct SSH_CONF {
    int32_t port;             /* listening port, 1 to 65535 */
    char ciphers[1024];       /* "Ciphers" */
    char kexAlgorithms[1024]; /* "KexAlgorithms" */
    char macs[1024];          /* "MACs" */
} SSH_CONF;

/* Registry of client services in "/usr/vorn/etc/sshd.reference". */
VORNSSH_API int VORNServiceSSHIsRegister(const char* key) VORNSSH_NOEXCEPT;
VORNSSH_API int VORNServiceSSHKillByKey(const char* key) VORNSSH_NOEXCEPT;
VORNSSH_API int VORNServiceSSHReloadByKey(const char* key) VORNSSH_NOEXCEPT;
VORNSSH_API int VORNServiceSSHRegister(const char* key, const char* value) VORNSSH_NOEXCEPT;
VORNSSH_API int VORNServiceSSHUnRegister(const char* key) VORNSSH_NOEXCEPT;

/* Listening port, the "ssh_port" setting of "/etc/vorninfo.conf". */
VORNSSH_API int VORNServiceSSHPortGet(int* port) VORNSSH_NOEXCEPT;
VORNSSH_API int VORNServiceSSHPortSet(int port) VORNSSH_NOEXCEPT;

/* The "sshd.service" unit. */
VORNSSH_API int VORNServiceSSHSSHDStart(void) VORNSSH_NOEXCEPT;
VORNSSH_API int VORNServiceSSHSSHDStop(void) VORNSSH_NOEXCEPT;
VORNSSH_API int VORNServiceSSHSSHDRestart(void) VORNSSH_NOEXCEPT;

/* Cipher, key-exchange and MAC settings of "/etc/ssh/sshd_config", with the port. */
VORNSSH_API int VORNServiceSSHConfGet(SSH_CONF* conf) VORNSSH_NOEXCEPT;
VORNSSH_API int VORNServiceSSHConfSet(const SSH_CONF* conf) VORNSSH_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
