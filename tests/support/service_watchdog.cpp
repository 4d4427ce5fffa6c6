// service_watchdog DIR: started by a test with the read end of a pipe as
// standard input. It leaves its parent for a session of its own, waits
// until the pipe is closed (the test ended, however it ended, or let it
// go), then ends every process that belongs to DIR and exits. Its messages
// go to whatever the test made its standard output (DIR/watchdog.log).
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "support/services.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: service_watchdog DIR\n");
        return 2;
    }
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child > 0) return 0;  // the test waits for this, and goes on
    setsid();
    for (char byte;;) {
        const ssize_t n = read(0, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    const int ended = testing_support::end_processes_of(argv[1]);
    if (ended > 0) printf("service_watchdog: the test let go; ended %d processes of %s\n", ended, argv[1]);
    return 0;
}
