// The commands after a run (report, plot) under faults: interrupted at a
// few moments, a full TMPDIR, a full or read-only output directory, the
// picture script killed. Each row names the exit status and what may be
// left: nothing in TMPDIR, no hidden file in the output directory, and only
// whole outputs (a page that ends, pictures whose SVG and PNG are both
// whole). A row where a picture asked for is missing must fail, and the
// page must say which.
//
// The full and read-only file systems are small tmpfs mounted in a mount
// namespace of the command's own (unshare), so that they go with it even
// when the test is killed; without root, a file-size limit and a directory
// without write permission stand in for them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/skip.hpp"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

const std::string kRecord = std::string(SOURCE_DIR) + "/docs/records/gcc-team2.json";
// Enough records that drawing takes seconds: a signal lands while it draws.
constexpr int kRecords = 8;

enum class Fault { kNone, kInterruptGroup, kTerminate, kHangUp, kFullTmpdir, kFullOut, kReadOnlyOut, kScriptKilled };
enum class Moment { kAtOnce, kWhileDrawing };

// Returns every path below dir, relative to it.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
        found.push_back(fs::relative(it->path(), dir).string());
    std::sort(found.begin(), found.end());
    return found;
}

// Says whether some file named results.jsonl below dir has been written to:
// the picture script has told its first picture.
bool drawing_begun(const std::string& dir) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
        if (it->path().filename() == "results.jsonl" && fs::file_size(it->path(), error) > 0) return true;
    return false;
}

// Returns what in dir is not a whole output: hidden files, and pictures
// whose SVG or PNG is missing or cut short. A page is whole when it ends.
std::vector<std::string> not_whole(const std::string& dir) {
    std::vector<std::string> faults;
    for (const std::string& name : entries(dir)) {
        const std::string path = dir + "/" + name;
        const std::string bytes = read_file(path);
        const std::string ext = fs::path(name).extension();
        const std::string stem = path.substr(0, path.size() - ext.size());
        if (name[0] == '.')
            faults.push_back(name + ": hidden");
        else if (ext == ".svg" && (bytes.find("</svg>") == std::string::npos || !fs::exists(stem + ".png")))
            faults.push_back(name + ": not whole, or no PNG beside it");
        else if (ext == ".png" && (bytes.size() < 12 || bytes.compare(bytes.size() - 8, 4, "IEND") != 0 ||
                                   !fs::exists(stem + ".svg")))
            faults.push_back(name + ": not whole, or no SVG beside it");
        else if (ext == ".html" && bytes.find("</html>\n") == std::string::npos)
            faults.push_back(name + ": a page cut short");
    }
    return faults;
}

// A picture script that is killed, and kills its caller's child, once it
// has told its first picture: the interpreter as factorize_check finds it.
std::string write_killed_python(const std::string& dir) {
    const std::string path = dir + "/python3";
    std::ofstream(path) << "#!/bin/sh\n"
                           "case \"$1\" in -c) exec /usr/bin/python3 \"$@\";; esac\n"
                           "results= prev=\n"
                           "for a; do [ \"$prev\" = --results ] && results=$a; prev=$a; done\n"
                           "/usr/bin/python3 \"$@\" & child=$!\n"
                           "while [ ! -s \"$results\" ] && kill -0 $child 2>/dev/null; do sleep 0.05; done\n"
                           "kill -KILL $child; kill -KILL $$\n";
    chmod(path.c_str(), 0755);
    return path;
}

// Returns argv run with the fault's file system at place: a small tmpfs
// (read-only when asked) in a mount namespace of its own, whose contents
// are copied to saved when the command ends; or, without root, a file-size
// limit or a directory without write permission.
std::vector<std::string> with_file_system(const std::vector<std::string>& argv, const std::string& place,
                                          const std::string& saved, bool read_only) {
    // The shell's $0 and $1 are the place and where its contents are saved;
    // the command follows.
    std::string script = "place=$0 saved=$1; shift; ";
    std::vector<std::string> wrapped;
    if (geteuid() == 0) {
        script += "mount -t tmpfs -o " + std::string(read_only ? "ro,size=64k" : "size=160k") +
                  " tmpfs \"$place\" || exit 99; ";
        wrapped = {find_program("unshare"), "--mount", "--propagation", "private"};
    } else if (read_only) {
        chmod(place.c_str(), 0555);
    } else {
        script += "ulimit -f 160; ";
    }
    script += "\"$@\"; s=$?; cp -a \"$place/.\" \"$saved\" 2>/dev/null; exit $s";
    wrapped.insert(wrapped.end(), {"/bin/sh", "-c", script, place, saved});
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

struct Row {
    const char* context;
    const char* command;  // report or plot
    Fault fault;
    Moment moment;
    int exit_code;        // -1: ended by signal
    int signal;
    const char* says;     // on standard error, or ""
    bool page;            // report: a whole page is there
};

TEST(AfterRunFaults, LeaveOnlyWholeOutputsAndFailWhenAPartIsMissing) {
    if (run_process({"/usr/bin/python3", "-c", "import matplotlib"}).exit_code != 0)
        FACTORIZE_SKIP() << "Debian's python3-matplotlib is not installed: apt-get install python3-matplotlib "
                            "(tools/install-prerequisites.sh pictures)";
    const std::string base = make_temp_dir();
    const std::string records = base + "/records";
    fs::create_directory(records);
    std::vector<std::string> names;
    for (int i = 1; i <= kRecords; ++i) {
        names.push_back(records + "/n" + std::to_string(i) + ".json");
        fs::copy_file(kRecord, names.back());
    }
    const Row rows[] = {
        // No fault: the control. A record without a time account has no time
        // picture, which the page says once and standard error does not.
        {"no fault", "report", Fault::kNone, Moment::kAtOnce, 0, 0, "", true},
        {"no fault", "plot", Fault::kNone, Moment::kAtOnce, 0, 0, "", false},
        // Interrupted: nothing of a page, whole pictures only, ended by the signal.
        {"Ctrl-C at once", "report", Fault::kInterruptGroup, Moment::kAtOnce, -1, SIGINT, "", false},
        {"Ctrl-C while drawing", "report", Fault::kInterruptGroup, Moment::kWhileDrawing, -1, SIGINT, "", false},
        {"SIGTERM while drawing", "report", Fault::kTerminate, Moment::kWhileDrawing, -1, SIGTERM, "", false},
        {"hang-up while drawing", "report", Fault::kHangUp, Moment::kWhileDrawing, -1, SIGHUP, "", false},
        {"Ctrl-C while drawing", "plot", Fault::kInterruptGroup, Moment::kWhileDrawing, -1, SIGINT, "", false},
        {"SIGTERM while drawing", "plot", Fault::kTerminate, Moment::kWhileDrawing, -1, SIGTERM, "", false},
        // Out of space or permission: status 2, and the page says what is missing.
        {"TMPDIR full", "report", Fault::kFullTmpdir, Moment::kAtOnce, 2, 0, "report: missing: ", true},
        {"the page's directory full", "report", Fault::kFullOut, Moment::kAtOnce, 2, 0, "report: ", false},
        {"--out full", "plot", Fault::kFullOut, Moment::kAtOnce, 2, 0, "No space left on device", false},
        {"--out read-only", "plot", Fault::kReadOnlyOut, Moment::kAtOnce, 2, 0, "plot: ", false},
        {"the page's directory read-only", "report", Fault::kReadOnlyOut, Moment::kAtOnce, 2, 0, "report: ", false},
        // The picture script killed after its first picture.
        {"the picture script killed", "report", Fault::kScriptKilled, Moment::kAtOnce, 2, 0,
         "the picture script was stopped before it ended", true},
    };
    int row_number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.command) + ", " + row.context);
        const std::string dir = base + "/row" + std::to_string(++row_number);
        const std::string tmp = dir + "/tmp", out = dir + "/out", saved = dir + "/saved";
        for (const std::string& d : {tmp, out, saved}) fs::create_directories(d);
        std::vector<std::string> argv = {CHECK_PROGRAM, row.command};
        argv.insert(argv.end(), names.begin(), names.end());
        const std::string page = out + "/page.html";
        if (std::string(row.command) == "report") argv.insert(argv.end(), {"--out", page});
        else argv.insert(argv.end(), {"--out", out});

        ProcessOptions options;
        options.env = {{"TMPDIR", tmp}};
        options.unset_env = {"FACTORIZE_PYTHON"};
        if (row.fault == Fault::kScriptKilled) options.env["FACTORIZE_PYTHON"] = write_killed_python(dir);
        const bool on_file_system =
            row.fault == Fault::kFullTmpdir || row.fault == Fault::kFullOut || row.fault == Fault::kReadOnlyOut;
        options.argv = on_file_system ? with_file_system(argv, row.fault == Fault::kFullTmpdir ? tmp : out, saved,
                                                         row.fault == Fault::kReadOnlyOut)
                                      : argv;
        Child child(options);
        if (row.signal != 0) {
            if (row.moment == Moment::kWhileDrawing) {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (!drawing_begun(tmp) && !drawing_begun(out) && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ASSERT_TRUE(drawing_begun(tmp) || drawing_begun(out)) << "the drawing never began";
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (row.fault == Fault::kInterruptGroup) kill(-child.pid(), SIGINT);  // as a terminal's Ctrl-C
            else child.send_signal(row.signal);
        }
        const ProcessResult result = child.wait();
        EXPECT_EQ(result.exit_code, row.exit_code) << result.err;
        EXPECT_EQ(result.signal, row.signal) << "ended by the same signal, so that a shell sees it";
        EXPECT_NE(result.err.find(row.says), std::string::npos) << result.err;
        if (row.exit_code == 0) {
            EXPECT_EQ(result.err.find("picture"), std::string::npos) << "no data is no fault: " << result.err;
        }
        EXPECT_EQ(result.err.find("Traceback"), std::string::npos) << result.err;

        // What is left: nothing in TMPDIR, only whole outputs.
        const bool out_saved = on_file_system && row.fault != Fault::kFullTmpdir;
        const std::string left = out_saved ? saved : out;
        EXPECT_EQ(entries(row.fault == Fault::kFullTmpdir ? saved : tmp), std::vector<std::string>{})
            << "TMPDIR is left as it was";
        EXPECT_EQ(not_whole(left), std::vector<std::string>{});
        const std::string html = read_file(left + "/page.html");
        if (std::string(row.command) == "report") {
            EXPECT_EQ(!html.empty(), row.page) << "the page, whole or absent";
        }
        if (row.page && row.exit_code == 0) {
            EXPECT_NE(html.find("No time picture of n1, n2, n3, n4, n5, n6, n7, n8: the record has no time account."),
                      std::string::npos);
            EXPECT_EQ(html.find("Missing pictures"), std::string::npos);
        }
        if (row.page && row.exit_code != 0) {
            EXPECT_NE(html.find("Missing pictures"), std::string::npos);
        }
        if (std::string(row.command) == "plot" && row.exit_code == 0) {
            EXPECT_EQ(entries(out).size(), size_t{kRecords} * 4 + 2) << "each record's progress and rate, and the comparison";
        }
    }
}

}  // namespace
