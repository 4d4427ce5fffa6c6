// cpu_time_of FILE PROGRAM [ARG...]: runs PROGRAM and writes the CPU time
// the kernel charged it (user and system, every thread, from wait4's
// rusage) to FILE in seconds; exits with PROGRAM's status. The tests set a
// time account against it. The ended program is left a zombie for a moment
// before it is reaped, as a parent that does not hurry would: watch reads
// its CPU clock then.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: cpu_time_of FILE PROGRAM [ARG...]\n");
        return 2;
    }
    const pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) {
        execv(argv[2], argv + 2);
        _exit(127);
    }
    siginfo_t info {};
    while (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0) {
    }
    usleep(300000);
    int status = 0;
    rusage usage {};
    while (wait4(child, &status, 0, &usage) < 0) {
    }
    FILE* out = fopen(argv[1], "w");
    if (!out) return 2;
    fprintf(out, "%.6f\n", static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6);
    fclose(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
