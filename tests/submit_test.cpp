// The submitter at a site's size, without a Slurm: a made Slurm client of
// ten thousand idle nodes (sinfo, scontrol show config with Slurm's
// defaults, squeue holding 200 jobs of others, and an sbatch that must not
// be called), through which --dry-run reads the limits, works out the room
// they leave and says how long the checks and submissions will take.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/process.hpp"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Writes an executable script.
void script(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
}

TEST(Submit, ADryRunOfTenThousandNodesStaysWithinSlurmsLimits) {
    const std::string dir = make_temp_dir(), bin = dir + "/bin";
    fs::create_directories(bin);
    script(bin + "/sinfo", "i=0; while [ $i -lt 10000 ]; do printf 'node%05d idle\\n' $i; i=$((i + 1)); done\n");
    script(bin + "/scontrol",
           "[ \"$1 $2\" = 'show config' ] || exit 1\n"
           "echo 'MaxJobCount             = 10000'\necho 'MinJobAge               = 300 sec'\n");
    // 200 jobs of other users; none of ours.
    script(bin + "/squeue", "case \" $* \" in *' --me '*) exit 0 ;; esac\nseq 200\n");
    script(bin + "/sbatch", "touch '" + dir + "/sbatch-called'\nexit 1\n");
    ProcessOptions options;
    options.argv = {SUBMIT_SCRIPT, "--partition", "big", "--results", dir + "/results", "--dry-run"};
    options.env = {{"PATH", bin + ":" + std::string(getenv("PATH"))}};
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult planned = run_process(options);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(planned.exit_code, 0) << planned.err;
    EXPECT_EQ(split_lines(planned.out).size(), 10000u);
    EXPECT_EQ(planned.out.rfind("would submit: node09999\n"), planned.out.size() - 24) << "the last node last";
    // Room: 10,000, less the job Slurm refuses at its limit, the 200 jobs
    // of others and a twentieth kept for them.
    for (const char* says :
         {"10000 node(s); Slurm counts at most 10000 jobs, each until 300 s after it ends, 200 now: at most 9299 of "
          "ours at once",
          "the checks: 10000 job(s) in 2 round(s), about 630 s where the nodes are free",
          "the submissions: 9299 at once, the other 701 as earlier jobs end"})
        EXPECT_NE(planned.err.find(says), std::string::npos) << says << "\n" << planned.err;
    EXPECT_FALSE(fs::exists(dir + "/sbatch-called")) << "a dry run submits nothing";
    fprintf(stderr, "submit.sh --dry-run over 10,000 made nodes: %.2f s\n", seconds);
}

}  // namespace
