// How the commands that make temporary files (plot, report, fleet's picture)
// end when they are told to stop. SIGINT, SIGTERM and SIGHUP only note the
// signal and pass it on to the program being waited for; the command then
// unwinds at its next check (an Interrupted exception), so that every
// scratch directory on the way is removed by its destructor, and ends by
// the same signal, as a shell or a script's loop expects of a program it
// interrupted.
#pragma once

#include <string>

namespace factorize {

// Thrown at a check after an interrupt; caught where the command ends.
struct Interrupted {
    int signal;
};

// Installs the handlers. Until then no check throws.
void catch_interrupts();

// Returns the first interrupt's signal number, or 0.
int interrupt_signal();

// Throws Interrupted when an interrupt has arrived.
void throw_if_interrupted();

// Names the program (a child's pid) that an interrupt is passed on to, or
// none with 0.
void pass_interrupts_to(int pid);

// Ends the process by sig, as the default action would, after restoring it.
[[noreturn]] void end_by_signal(int sig);

// A directory for temporary files, made under parent (hidden when it is an
// output's directory) and removed with everything in it when the object
// goes, also when an Interrupted unwinds past it.
class ScratchDirectory {
public:
    // Makes PARENT/.factorize_check-XXXXXX, or TMPDIR's (else /tmp's)
    // factorize_check.XXXXXX when parent is "". path() is "" and error()
    // says why when it could not be made.
    explicit ScratchDirectory(const std::string& parent = "");
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }

private:
    std::string path_, error_;
};

}  // namespace factorize
