// Makes the tests' control group with its quota, starts a process in it,
// prints the group's directory and that process's pid, and waits to be
// killed: the quota group's test kills it as ctest's time limit would.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "support/quota_group.hpp"

int main() {
    testing_support::QuotaGroup group;
    if (group.dir().empty()) {
        printf("no group: %s\n", group.why_not().c_str());
        return 1;
    }
    const pid_t child = fork();
    if (child == 0) {
        std::ofstream(group.dir() + "/cgroup.procs") << getpid() << std::flush;
        execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        _exit(127);
    }
    usleep(200000);  // the child in its group
    printf("%s %d\n", group.dir().c_str(), static_cast<int>(child));
    fflush(stdout);
    pause();
}
