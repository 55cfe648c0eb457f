/*
 * libvornsystemd.so.7: the service-manager wrapper. Each operation takes a unit name such as
 * "sshd.service" and speaks systemd's D-Bus API on the system bus (the address in
 * DBUS_SYSTEM_BUS_ADDRESS, which must name plain Unix sockets only, "unix:path=" or
 * "unix:abstract=", else the standard socket). Every call opens its own connection and
 * closes it before it returns: the operations keep no state and may run on several threads at
 * once. None of them starts a process.
 *
 * Deadlines: a start, stop, restart or restart-if-running has 120 seconds from its first call
 * to the end of its job; a state read, an enable or a disable has 30 seconds for all its calls.
 * Past the deadline the operation gives false (or VORNCSYSTEMD_STATE_NO_ANSWER).
 *
 * Failures are logged through syslog(3) at error level, once each, under the caller's identity.
 */
#ifndef VORNSYSTEMD_H
#define VORNSYSTEMD_H

#include <stdbool.h>

#ifdef __cplusplus
#define VORNCSYSTEMD_NOEXCEPT noexcept
extern "C" {
#else
#define VORNCSYSTEMD_NOEXCEPT
#endif

#define VORNCSYSTEMD_API __attribute__((visibility("default")))

/* States that VORNCSystemdActiveStatusGet answers, after the unit's "ActiveState". */
#define VORNCSYSTEMD_STATE_INACTIVE 0
#define VORNCSYSTEMD_STATE_ACTIVE 1
#define VORNCSYSTEMD_STATE_RELOADING 2
#define VORNCSYSTEMD_STATE_FAILED 3
#define VORNCSYSTEMD_STATE_ACTIVATING 4
#define VORNCSYSTEMD_STATE_DEACTIVATING 5
#define VORNCSYSTEMD_STATE_MAINTENANCE 6
#define VORNCSYSTEMD_STATE_REFRESHING 7
#define VORNCSYSTEMD_STATE_UNKNOWN 8 /* a state this wrapper does not know */
/* No answer: no bus, no manager, a refused request or the deadline passed. */
#define VORNCSYSTEMD_STATE_NO_ANSWER (-1)
/* No unit of that name exists (its "LoadState" is "not-found" and it is not running). */
#define VORNCSYSTEMD_STATE_NOT_FOUND (-2)

/* The unit's state: one of the VORNCSYSTEMD_STATE_ values. Asking loads the unit. */
VORNCSYSTEMD_API int VORNCSystemdActiveStatusGet(const char* unit) VORNCSYSTEMD_NOEXCEPT;

/* Start, stop, restart and restart-if-running queue a job in mode "replace" and wait for it:
 * true only when it ends with the result "done" or "skipped". */
VORNCSYSTEMD_API bool VORNCSystemdStart(const char* unit) VORNCSYSTEMD_NOEXCEPT;
VORNCSYSTEMD_API bool VORNCSystemdStop(const char* unit) VORNCSYSTEMD_NOEXCEPT;
VORNCSYSTEMD_API bool VORNCSystemdRestart(const char* unit) VORNCSYSTEMD_NOEXCEPT;
VORNCSYSTEMD_API bool VORNCSystemdTryRestart(const char* unit) VORNCSYSTEMD_NOEXCEPT;

/* Enable and disable work on the unit's real name (its "Id"), so that an alias may be given;
 * each reloads the manager afterwards and is true only when both succeeded. Disabling removes
 * install-time aliases together with the unit's other links, as `systemctl disable` does. */
VORNCSYSTEMD_API bool VORNCSystemdEnable(const char* unit) VORNCSYSTEMD_NOEXCEPT;
VORNCSYSTEMD_API bool VORNCSystemdDisable(const char* unit) VORNCSYSTEMD_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
