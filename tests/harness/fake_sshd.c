/* SPDX-License-Identifier: MIT */
/* Stands in for a daemon process: its title is whatever argv[0] the harness gave it. It reports
 * the signals that end it through its exit code, because the first process of a PID namespace
 * ignores signals that have no handler. It writes one byte to standard output once ready. */
#include <signal.h>
#include <unistd.h>

static void on_signal(int signo) { _exit(100 + signo); }

int main(void) {
    struct sigaction action = {0};
    action.sa_handler = on_signal;
    sigfillset(&action.sa_mask); /* the first signal to arrive decides the exit code */
    sigaction(SIGHUP, &action, 0);
    sigaction(SIGTERM, &action, 0);
    if (write(STDOUT_FILENO, "R", 1) != 1) return 1;
    close(STDOUT_FILENO);
    for (;;) pause();
}
