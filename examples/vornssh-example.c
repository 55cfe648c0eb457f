/* SPDX-License-Identifier: MIT */
/* A client service of libvornssh: it registers under its key, starts
 * the SSH daemon and reads the settings from worker threads. SIGHUP
 * hangs up its sessions; SIGTERM or SIGINT unregisters it, which ends
 * its sessions, and stops the daemon, which keeps running while
 * another client needs it. Usage: vornssh-example [KEY [VALUE]]
 *   cc -std=c99 vornssh-example.c \
 *      $(pkg-config --cflags --libs vornssh) -pthread */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <signal.h>
#include <syslog.h>
#include <time.h>

#include <vorncore.h>
#include <vornssh.h>

#define WORKERS 4
#define WORKER_STACK (64 * 1024) /* 20 KiB of it for the library */

static const char *key = "sftpd";
static const char *value = "vornexample"; /* in our sessions' titles */

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
static int stopping;

/* The error state is the thread's own and successful calls leave it
 * alone: cleared before a call, it holds that call's code after a
 * failure (some failures are in the system log only). */
static void before(void) { VLIBCErrSetEx(0, "", 0); }

static void failed(const char *call)
{
    if (VLIBCErrGet() != 0)
        syslog(LOG_ERR, "%s failed: code 0x%04X recorded at %s:%d",
               call, (unsigned)VLIBCErrGet(), VLIBCErrorGetFile(),
               VLIBCErrorGetLine());
    else
        syslog(LOG_ERR, "%s failed; the lines before say why", call);
}

static void *worker(void *unused)
{
    (void)unused;
    pthread_mutex_lock(&mutex);
    while (!stopping) {
        SSH_CONF conf;
        int port = 0;
        struct timespec until;
        pthread_mutex_unlock(&mutex);
        before();
        if (VORNServiceSSHIsRegister(key) != 1)
            failed("VORNServiceSSHIsRegister");
        before();
        if (VORNServiceSSHPortGet(&port) != 0)
            failed("VORNServiceSSHPortGet");
        before();
        if (VORNServiceSSHConfGet(&conf) != 0)
            failed("VORNServiceSSHConfGet");
        pthread_mutex_lock(&mutex);
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 1;
        if (!stopping)
            pthread_cond_timedwait(&wake, &mutex, &until);
    }
    pthread_mutex_unlock(&mutex);
    return NULL;
}

int main(int argc, char **argv)
{
    pthread_t workers[WORKERS];
    pthread_attr_t attributes;
    sigset_t signals;
    int signo = 0, started = 0, status = 0, i;

    if (argc > 1)
        key = argv[1];
    if (argc > 2)
        value = argv[2];
    /* The library logs through syslog(3), as this program does. */
    openlog("vornssh-example", LOG_PID, LOG_DAEMON);
    /* Blocked before the first thread starts, so that every thread
     * inherits the mask and the signals come to sigwait() alone: no
     * library function may run in a signal handler. */
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, NULL);

    before();
    if (VORNServiceSSHRegister(key, value) != 0) {
        failed("VORNServiceSSHRegister");
        return 1;
    }
    before();
    if (VORNServiceSSHSSHDStart() != 0) {
        failed("VORNServiceSSHSSHDStart");
        before();
        if (VORNServiceSSHUnRegister(key) != 0)
            failed("VORNServiceSSHUnRegister");
        return 1;
    }

    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, WORKER_STACK);
    for (i = 0; i < WORKERS; ++i) {
        if (pthread_create(&workers[started], &attributes, worker,
                           NULL) == 0)
            ++started;
    }
    pthread_attr_destroy(&attributes);

    while (sigwait(&signals, &signo) == 0 && signo == SIGHUP) {
        before();
        if (VORNServiceSSHReloadByKey(key) != 0)
            failed("VORNServiceSSHReloadByKey");
    }

    pthread_mutex_lock(&mutex);
    stopping = 1;
    pthread_cond_broadcast(&wake);
    pthread_mutex_unlock(&mutex);
    for (i = 0; i < started; ++i)
        pthread_join(workers[i], NULL);

    /* Our sessions end (signal 9) and our entry goes; then the daemon
     * stops, or restarts while sftpd, shell or rsync is registered. */
    before();
    if (VORNServiceSSHUnRegister(key) != 0) {
        failed("VORNServiceSSHUnRegister");
        status = 1;
    }
    before();
    if (VORNServiceSSHSSHDStop() != 0) {
        failed("VORNServiceSSHSSHDStop");
        status = 1;
    }
    closelog();
    return status;
}
