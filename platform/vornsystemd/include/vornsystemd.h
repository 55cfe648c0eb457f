/*
 * libvornsystemd.so.7: the service-manager wrapper. Each operation takes a unit name such as
 * "sshd.service" and speaks to the service manager on the system bus.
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

/* The unit's state: 1 active, 0 inactive, any other value another state (or no answer). */
VORNCSYSTEMD_API int VORNCSystemdActiveStatusGet(const char* unit) VORNCSYSTEMD_NOEXCEPT;
/* Each returns true when the service manager carried the request out. */
VORNCSYSTEMD_API bool VORNCSystemdStart(const char* unit) VORNCSYSTEMD_NOEXCEPT;
VORNCSYSTEMD_API bool VORNCSystemdStop(const char* unit) VORNCSYSTEMD_NOEXCEPT;
VORNCSYSTEMD_API bool VORNCSystemdRestart(const char* unit) VORNCSYSTEMD_NOEXCEPT;
VORNCSYSTEMD_API bool VORNCSystemdTryRestart(const char* unit) VORNCSYSTEMD_NOEXCEPT;
VORNCSYSTEMD_API bool VORNCSystemdEnable(const char* unit) VORNCSYSTEMD_NOEXCEPT;
VORNCSYSTEMD_API bool VORNCSystemdDisable(const char* unit) VORNCSYSTEMD_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
