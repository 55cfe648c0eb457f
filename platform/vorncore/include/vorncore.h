/* SPDX-License-Identifier: MIT */
/*
 * libvorncore.so.7: the core platform library.
 *
 * Key=value files, a system-wide lock, a per-thread error state, string maps
 * and string lists.  Plain C functions; none of them throws or aborts, and a
 * null pointer argument is an argument error (VLIBC_ERR_ARG), never a crash.
 * Unless a function says otherwise, a negative result means failure and the
 * error state tells why.
 */
#ifndef VORNCORE_H
#define VORNCORE_H

#include <stdint.h>
#include <stdio.h>

/* noexcept where the compiler has it (C++11 on); the functions never throw either way. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define VLIBC_NOEXCEPT noexcept
#else
#define VLIBC_NOEXCEPT
#endif
#ifdef __cplusplus
extern "C" {
#endif

#define VLIBC_API __attribute__((visibility("default")))

/* Error codes recorded in the error state; libvorncore(3), ERRORS, says what each means. */
#define VLIBC_ERR_NONE     0x0000
#define VLIBC_ERR_NOTFOUND 0x0100
#define VLIBC_ERR_NOMEM    0x0200
#define VLIBC_ERR_WRITE    0x0B00
#define VLIBC_ERR_ARG      0x0D00
#define VLIBC_ERR_LOCK     0x1000
#define VLIBC_ERR_RENAME   0x2800
#define VLIBC_ERR_READ     0x2A00

/* ---- Error state: one per thread. ------------------------------------------------ */

/* Records code, unit and line as this thread's last error. The unit is copied. */
VLIBC_API void VLIBCErrSetEx(int code, const char* unit, int line) VLIBC_NOEXCEPT;
VLIBC_API int VLIBCErrGet(void) VLIBC_NOEXCEPT;
/* Never null: "" when nothing was recorded on this thread. */
VLIBC_API const char* VLIBCErrorGetFile(void) VLIBC_NOEXCEPT;
VLIBC_API int VLIBCErrorGetLine(void) VLIBC_NOEXCEPT;

/* ---- String list. ----------------------------------------------------------------- */

/* The fields are part of the contract: callers read nItem directly. */
typedef struct SzList {
    int32_t nSize; /* slots allocated in ppItem */
    int32_t nItem; /* items held */
    char** ppItem; /* nItem owned, NUL-terminated copies */
} SzList;

/* size is the initial capacity (a value below 1 picks a small default); the list grows. */
VLIBC_API SzList* VLIBCSzListAlloc(int size) VLIBC_NOEXCEPT;
VLIBC_API void VLIBCSzListFree(SzList* list) VLIBC_NOEXCEPT; /* null accepted */
/* The item at index, or null when index is out of range. */
VLIBC_API const char* VLIBCSzListGet(const SzList* list, int index) VLIBC_NOEXCEPT;
VLIBC_API void VLIBCSzListRemoveAll(SzList* list) VLIBC_NOEXCEPT;

/* ---- String map. ------------------------------------------------------------------ */

/* Keys compare exactly (case and every byte); keys are listed in insertion order. */
typedef struct SzHash SzHash;

/* size is a capacity hint; the map grows. */
VLIBC_API SzHash* VLIBCSzHashAlloc(int size) VLIBC_NOEXCEPT;
VLIBC_API void VLIBCSzHashFree(SzHash* map) VLIBC_NOEXCEPT; /* null accepted */
/* Stores a copy of the pair, replacing the value of an existing key in place. 0 or negative.
 * *map may be replaced by the call. */
VLIBC_API int VLIBCSzHashSetValue(SzHash** map, const char* key, const char* value) VLIBC_NOEXCEPT;
/* The value, or null when absent; valid until the key is set again or the map is freed. */
VLIBC_API const char* VLIBCSzHashGetValue(const SzHash* map, const char* key) VLIBC_NOEXCEPT;
/* The key's position in insertion order (non-negative), or -1 when absent. */
VLIBC_API int VLIBCGetLookDict(const SzHash* map, const char* key) VLIBC_NOEXCEPT;
/* Appends every key, in insertion order, to *keys; returns how many were appended. */
VLIBC_API int VLIBCSzHashEnumKey(const SzHash* map, SzList** keys) VLIBC_NOEXCEPT;

/* ---- Text. ------------------------------------------------------------------------ */

/* Appends copies of the non-empty tokens of text (runs of delimiters separate, as with
 * strtok) to *list and returns their count; text is not changed. */
VLIBC_API int VLIBCStrTok(const char* text, const char* delimiters, SzList** list) VLIBC_NOEXCEPT;
/* Trims ASCII white space at both ends in place; returns the new length. flags must be 0. */
VLIBC_API int VLIBCStrTrimSpace(char* text, int flags) VLIBC_NOEXCEPT;
/* Lowercases (ASCII) at most length bytes of text from byte offset start, stopping at the
 * terminating NUL; length below 1 means up to the NUL. flags must be 0. Returns 0. */
VLIBC_API int VLIBCStrCaseLower(char* text, int start, int flags, int length) VLIBC_NOEXCEPT;

/* ---- Files. ----------------------------------------------------------------------- */

/* Non-zero if path names an existing file (of any type). */
VLIBC_API int VLIBCFileExist(const char* path) VLIBC_NOEXCEPT;
/* Creates path empty (mode 0644) when missing; an existing file is left as it is. 0 or negative.
 * The folder must exist. A link is followed as VLIBCFileSetKeyValue follows it. */
VLIBC_API int VLIBCFileTouch(const char* path) VLIBC_NOEXCEPT;

/*
 * Key=value files: one "key=value" or "key=\"value\"" entry a line. Blank lines and lines
 * whose first non-blank character is '#' are not entries; white space around the key and
 * around the value is not part of them. The first line of a key is its entry.
 */

/* Copies key's value, without surrounding double quotes, cut to size - 1 bytes and
 * NUL-terminated, into buf. Returns 1 when the key is found (an empty value included),
 * 0 when it is absent or the file does not exist, negative on a read error (errno set).
 * flags must be 0. */
VLIBC_API int VLIBCFileGetKeyValue(const char* path, const char* key, char* buf, int size, int flags) VLIBC_NOEXCEPT;
/* Appends the value of every line of key, in the file's order, without surrounding double
 * quotes and whole, to *values: a file edited by hand may hold a key more than once. Returns
 * how many were appended: 0 when the key is absent or the file does not exist (VLIBC_ERR_NOTFOUND),
 * negative on a read error (errno set); a failed call leaves *values as it was. */
VLIBC_API int VLIBCFileGetKeyValues(const char* path, const char* key, SzList** values) VLIBC_NOEXCEPT;
/* Writes key's entry as lineFormat renders it (two "%s": key, then value; "%%" is a percent
 * sign; nothing else may follow a '%'), replacing the key's old lines or appending a new one;
 * the file is created (mode 0644) when missing. A key that is empty or holds '=', '#', '"',
 * white space or a control character, and a value that holds a line break, are argument
 * errors. Every other line stays byte for byte. The file is replaced atomically (temporary
 * file in the same folder, flushed, renamed over it, with the old file's mode and owner, and
 * the folder flushed). Writers of the same file take turns, across threads and processes,
 * through a lock file of its own in the lock folder (see VLIBCFileLock), never through a lock
 * on the file itself; a writer that cannot get its turn within 5 seconds fails with
 * VLIBC_ERR_LOCK. A path that is a symbolic link (or leads through one) is written at the
 * link's final target, which keeps the link; a link whose folder, or whose target's folder, or
 * a folder above either, is not root's or may be written by group or others is refused with
 * VLIBC_ERR_WRITE (errno EPERM) and one log line. 0 or negative. */
VLIBC_API int VLIBCFileSetKeyValue(const char* path, const char* key, const char* value,
                                   const char* lineFormat) VLIBC_NOEXCEPT;
/* Removes key's lines in the same way, under the same rules for keys and the same turns.
 * An absent key or file succeeds and writes nothing.
 * 0 or negative, errno telling the failure. */
VLIBC_API int VLIBCFileRemoveKey(const char* path, const char* key) VLIBC_NOEXCEPT;
/* Puts every entry of the file into *map (first line of a key wins) and returns how many
 * keys the file holds; a missing file holds none. */
VLIBC_API int VLIBCFileGetPair(const char* path, SzHash** map) VLIBC_NOEXCEPT;
/* Stores key as key="value" in the system settings file "/etc/vorninfo.conf". */
VLIBC_API int VLIBCINFOSetKeyValue(const char* key, const char* value) VLIBC_NOEXCEPT;

/* Appends each line of the file, line end included (a last line without one as it is), to
 * *list; returns the number of lines. A missing file is a read error. */
VLIBC_API int VLIBCFileReadLines(const char* path, SzList** list) VLIBC_NOEXCEPT;
/* nameTemplate ends in "XXXXXX"; creates a new file exclusively (mode 0600), writes its name
 * into the template and returns a write stream, close-on-exec; null on failure. */
VLIBC_API FILE* VLIBCFileTempFileOpen(char* nameTemplate) VLIBC_NOEXCEPT;

/* ---- System-wide lock. ------------------------------------------------------------ */

/*
 * A lock word names a lock in its high 24 bits and carries flock(2) operation bits in its
 * low 8 bits: VLIBC_LOCK_SH or VLIBC_LOCK_EX, optionally with VLIBC_LOCK_NB.
 *   - Without VLIBC_LOCK_NB, VLIBCFileLock blocks until the lock is granted; wait is ignored.
 *   - With VLIBC_LOCK_NB, it keeps trying for wait seconds (at least one try), then fails
 *     with VLIBC_ERR_LOCK.
 * Each lock is a file "/run/vorn/lock/%06X.lock" (the lock's id), made with mode 0600 (and
 * set to 0600 when an older one is found), in a folder made 0700 under "/run/vorn" (0755),
 * whatever the umask. Only a caller whose effective uid is 0 makes what is missing; any other
 * caller fails with VLIBC_ERR_LOCK and one log line, and what a call made and then refused is
 * removed again. A folder that is not root's, or that anyone else may write to, is refused,
 * never repaired: the call fails with VLIBC_ERR_LOCK and logs one line. Any other failure to
 * open a folder or the lock file is VLIBC_ERR_LOCK too, logged with the path and the system's
 * words (a wait that runs out is not logged). The hold belongs to the calling thread:
 * taking a lock the thread already holds nests, and VLIBCFileUnlock (low bits ignored)
 * undoes one level. Releasing a lock the thread does not hold is harmless and never
 * touches another thread's or process's hold. Lock files are opened close-on-exec, and a
 * child made by fork(2) holds none of its parent's locks (a pthread_atfork handler closes
 * them in the child), while the parent keeps every hold of its own.
 * Example: 0x40000006 takes lock 0x400000 exclusively with retries; 0x40000000 releases it.
 */
#define VLIBC_LOCK_SH 0x1
#define VLIBC_LOCK_EX 0x2
#define VLIBC_LOCK_NB 0x4
/* The lock word of lock id (24 bits) with the operation bits ops, as a constant
 * expression in C and C++: VLIBC_LOCK_WORD(0x400000, VLIBC_LOCK_EX | VLIBC_LOCK_NB) is
 * 0x40000006, and VLIBC_LOCK_WORD(0x400000, 0) releases it. */
#define VLIBC_LOCK_WORD(id, ops) ((int)(((0xFFFFFFu & (unsigned)(id)) << 8) | (0xFFu & (unsigned)(ops))))
VLIBC_API int VLIBCFileLock(int lockWord, int wait) VLIBC_NOEXCEPT;
VLIBC_API int VLIBCFileUnlock(int lockWord) VLIBC_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
