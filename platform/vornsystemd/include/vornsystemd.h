/* SPDX-License-Identifier: MIT */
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

#include <stddef.h>

/* The type of the true/false answers: bool from C99 and in C++ (<stdbool.h> comes with the
 * header for C, as it always has); C89 has no boolean type and gets unsigned char, a byte that is
 * 1 for true and 0 for false, passed and returned as bool is. */
#if defined(__cplusplus)
#define VORNCSYSTEMD_BOOL bool
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L
#include <stdbool.h>
#define VORNCSYSTEMD_BOOL bool
#else
#define VORNCSYSTEMD_BOOL unsigned char
#endif

/* noexcept where the compiler has it (C++11 on); the functions never throw either way. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define VORNCSYSTEMD_NOEXCEPT noexcept
#else
#define VORNCSYSTEMD_NOEXCEPT
#endif
#ifdef __cplusplus
extern "C" {
#endif

#define VORNCSYSTEMD_API __attribute__((visibility("default")))

/* States that VORNCSystemdActiveStatusGet answers, after the unit's "ActiveState". */
#define VORNCSYSTEMD_STATE_INACTIVE     0
#define VORNCSYSTEMD_STATE_ACTIVE       1
#define VORNCSYSTEMD_STATE_RELOADING    2
#define VORNCSYSTEMD_STATE_FAILED       3
#define VORNCSYSTEMD_STATE_ACTIVATING   4
#define VORNCSYSTEMD_STATE_DEACTIVATING 5
#define VORNCSYSTEMD_STATE_MAINTENANCE  6
#define VORNCSYSTEMD_STATE_REFRESHING   7
#define VORNCSYSTEMD_STATE_UNKNOWN      8 /* a state this wrapper does not know */
/* No answer: no bus, no manager, a refused request or the deadline passed. */
#define VORNCSYSTEMD_STATE_NO_ANSWER (-1)
/* No unit of that name exists (its "LoadState" is "not-found" and it is not running). */
#define VORNCSYSTEMD_STATE_NOT_FOUND (-2)

/* The unit's state: one of the VORNCSYSTEMD_STATE_ values. Asking loads the unit. */
VORNCSYSTEMD_API int VORNCSystemdActiveStatusGet(const char* unit) VORNCSYSTEMD_NOEXCEPT;

/* Start, stop, restart and restart-if-running queue a job in mode "replace" and wait for it:
 * true only when it ends with the result "done" or "skipped". */
VORNCSYSTEMD_API VORNCSYSTEMD_BOOL VORNCSystemdStart(const char* unit) VORNCSYSTEMD_NOEXCEPT;
VORNCSYSTEMD_API VORNCSYSTEMD_BOOL VORNCSystemdStop(const char* unit) VORNCSYSTEMD_NOEXCEPT;
VORNCSYSTEMD_API VORNCSYSTEMD_BOOL VORNCSystemdRestart(const char* unit) VORNCSYSTEMD_NOEXCEPT;
VORNCSYSTEMD_API VORNCSYSTEMD_BOOL VORNCSystemdTryRestart(const char* unit) VORNCSYSTEMD_NOEXCEPT;

/* Enable and disable work on the unit's real name (its "Id"), so that an alias may be given;
 * each reloads the manager afterwards and is true only when both succeeded. Disabling removes
 * install-time aliases together with the unit's other links, as `systemctl disable` does. */
VORNCSYSTEMD_API VORNCSYSTEMD_BOOL VORNCSystemdEnable(const char* unit) VORNCSYSTEMD_NOEXCEPT;
VORNCSYSTEMD_API VORNCSYSTEMD_BOOL VORNCSystemdDisable(const char* unit) VORNCSYSTEMD_NOEXCEPT;

/* Since version node VORNSYSTEMD_7.1. */

/* The unit's state once it has settled: while it is reloading, activating, deactivating or
 * refreshing, waits (within a state read's 30 seconds, watching the unit's changes) until it is
 * in another state, and answers that one. At the deadline it answers the passing state the unit
 * is still in, and logs nothing for it. Otherwise as VORNCSystemdActiveStatusGet. */
VORNCSYSTEMD_API int VORNCSystemdSettledStatusGet(const char* unit) VORNCSYSTEMD_NOEXCEPT;

/* The unit behind a name the manager knows no unit by (VORNCSYSTEMD_STATE_NOT_FOUND), such as
 * Debian's "sshd.service" after "ssh.service" was disabled: the one unit among the manager's
 * unit files (ListUnitFilesByPatterns, of the alias's type) whose file declares the name in an
 * "Alias=" line of its [Install] section. Enabling that unit makes the alias again. Writes the
 * unit's name, NUL-ended, into unit (size bytes). 1: found; 0: no unit file, or more than one,
 * declares it; -1: no answer, or the name does not fit (one log line). A state read's deadline. */
VORNCSYSTEMD_API int VORNCSystemdAliasUnitGet(const char* alias, char* unit, size_t size) VORNCSYSTEMD_NOEXCEPT;

/* The socket units that start the unit (those among its "TriggeredBy" whose names end in
 * ".socket"): their names, each ended by a NUL, one after another into names (size bytes).
 * The number of sockets (0: none), or -1: no answer, or the names do not fit (one log line).
 * A state read's deadline. */
VORNCSYSTEMD_API int VORNCSystemdTriggeringSocketsGet(const char* unit, char* names, size_t size) VORNCSYSTEMD_NOEXCEPT;

/* Since version node VORNSYSTEMD_7.2: what a caller tells a person after a failure. */

/* Why the calling thread's last operation failed (each operation forgets what an earlier one
 * noted): VORNCSYSTEMD_FAILURE_NONE when it did not, or for a reason not among these;
 * _NO_BUS when no system bus answers at the address (detail: the address); _NO_MANAGER when the
 * bus has no service manager on it (detail: the bus error's name); _JOB when the job ended with
 * a result other than "done" or "skipped" (detail: that result, such as "failed"). The detail
 * is written NUL-ended into detail (size bytes, cut to fit; may be null when size is 0). */
#define VORNCSYSTEMD_FAILURE_NONE       0
#define VORNCSYSTEMD_FAILURE_NO_BUS     1
#define VORNCSYSTEMD_FAILURE_NO_MANAGER 2
#define VORNCSYSTEMD_FAILURE_JOB        3
VORNCSYSTEMD_API int VORNCSystemdLastFailureGet(char* detail, size_t size) VORNCSYSTEMD_NOEXCEPT;

/* The unit's real name (its "Id": the unit an alias names) and its service's own verdict on its
 * last run (the "Result" of a service, such as "success", "exit-code", "signal", "timeout"),
 * each NUL-ended into its buffer. 0, or -1: no answer, or a text does not fit (one log line). A
 * state read's deadline. */
VORNCSYSTEMD_API int VORNCSystemdUnitResultGet(const char* unit, char* id, size_t idSize, char* result,
                                               size_t resultSize) VORNCSYSTEMD_NOEXCEPT;

/* Since version node VORNSYSTEMD_7.3. */

/* The service's main process as the manager knows it (its "MainPID"): written into pid, 0 when
 * the service has none (it does not run). 0, or -1: no answer, or not a service (one log line).
 * A state read's deadline. */
VORNCSYSTEMD_API int VORNCSystemdMainPidGet(const char* unit, unsigned int* pid) VORNCSYSTEMD_NOEXCEPT;

/* Has the manager run a program once, milliseconds from now, with nothing of the caller's left to
 * do it: a transient timer "NAME.timer" (OnActiveSec= the delay, to the millisecond;
 * RemainAfterElapse=no, so it goes once it has fired) that starts a transient service
 * "NAME.service" (Type=oneshot) running argv, a null-ended list of words whose first is the
 * program's full path. From then on both are the manager's: they outlive the caller, not a restart
 * of the machine. VORNCSystemdStop("NAME.timer") disarms the timer before it fires. name: 1 to 200
 * letters, digits, ':', '_', '.' and '-'; description: the units' Description=. True when the
 * timer's start job ended "done"; false after one log line (a bad argument, a name already in use,
 * no answer). A job operation's deadline. */
VORNCSYSTEMD_API VORNCSYSTEMD_BOOL VORNCSystemdTransientTimerStart(const char* name, const char* description,
                                                                   unsigned int milliseconds,
                                                                   const char* const* argv) VORNCSYSTEMD_NOEXCEPT;

/* The unit a name stands for, told from the manager's unit files (ListUnitFilesByPatterns)
 * without asking the manager for the name itself: asking loads a stand-in unit under a name that
 * has no file, and when the name's link appears, the reload that follows merges the stand-in
 * into the real unit, whose state the stand-in's ("dead") may then replace. Writes the unit's
 * name, NUL-ended, into unit (size bytes), and answers:
 * VORNCSYSTEMD_REAL_UNIT_OWN: a unit file or link of that name exists; the name itself, or for an
 *   alias link the unit its target is (such as "ssh.service" for Debian's "sshd.service");
 * VORNCSYSTEMD_REAL_UNIT_DECLARED: no file of that name, and the one unit whose [Install] section
 *   declares the name in an "Alias=" line (as VORNCSystemdAliasUnitGet finds it): enabling that
 *   unit makes the name again;
 * VORNCSYSTEMD_REAL_UNIT_NONE: neither (no file, or several declare it): the name itself;
 * -1: no answer, or the name does not fit (one log line). A state read's deadline. */
#define VORNCSYSTEMD_REAL_UNIT_NONE     0
#define VORNCSYSTEMD_REAL_UNIT_OWN      1
#define VORNCSYSTEMD_REAL_UNIT_DECLARED 2
VORNCSYSTEMD_API int VORNCSystemdRealUnitGet(const char* name, char* unit, size_t size) VORNCSYSTEMD_NOEXCEPT;

/* The unit's unit file state as the manager tells it ("UnitFileState": "enabled", "disabled",
 * "static", "masked", "alias", ...; "" where it has none), NUL-ended into state (size bytes). 0,
 * or -1: no answer, or the text does not fit (one log line). A state read's deadline. */
VORNCSYSTEMD_API int VORNCSystemdUnitFileStateGet(const char* unit, char* state, size_t size) VORNCSYSTEMD_NOEXCEPT;

/* When the unit last became active ("ActiveEnterTimestamp"): the seconds since the epoch and
 * the microseconds within that second, both 0 when it never did. 0, or -1: no answer, or no room
 * (one log line). A state read's deadline. */
VORNCSYSTEMD_API int VORNCSystemdActiveSinceGet(const char* unit, unsigned long* seconds,
                                                unsigned long* microseconds) VORNCSYSTEMD_NOEXCEPT;

/* The service manager's own state, its "SystemState" as `systemctl is-system-running` shows it:
 * "initializing", "starting", "running", "degraded", "maintenance" or "stopping" (the machine
 * shuts down: a job of shutdown.target is queued or done), written NUL-ended into state (size
 * bytes). 0, or -1: no answer, or the state does not fit (one log line). A state read's deadline. */
VORNCSYSTEMD_API int VORNCSystemdSystemStateGet(char* state, size_t size) VORNCSYSTEMD_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
