// cmake --install and the Debian package: both programs, the benchmark's
// build description and the picture script land together, and a record made
// with the installed programs still says which build ran, and its version.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/sha256.hpp"
#include "support/process.hpp"
#include "support/skip.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Paths are relative to the install prefix. The install test expects each one as a regular file
// under the prefix, and the package test expects each one under ./usr/ in the package listing, so
// an entry added here must be shipped by both.
const std::vector<std::string> kInstalled = {"bin/factorize_ZOVE", "bin/factorize_check",
                                             "share/factorize_ZOVE/build-info/factorize_ZOVE.build.json",
                                             "share/factorize_ZOVE/plot_records.py", "share/doc/factorize_ZOVE/README.md",
                                             "share/doc/factorize_ZOVE/reference.md",
                                             "share/factorize_ZOVE/slurm/factorize_ZOVE.sbatch",
                                             "share/factorize_ZOVE/slurm/submit.sh",
                                             "share/factorize_ZOVE/prometheus/factorize_ZOVE.rules.yml"};

// Parsing with no callback and exceptions turned off returns a discarded value for malformed JSON
// instead of throwing, so the is_object assertion reports a bad description as a test failure.
nlohmann::json read_json(const std::string& path) {
    return nlohmann::json::parse(read_file(path), nullptr, false);
}

TEST(Install, PutsBothProgramsAndTheBuildTheyCameFromInAPrefix) {
    const std::string prefix = make_temp_dir();
    ProcessResult installed = run_process(std::vector<std::string>{CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", prefix});
    // Stop here on failure, since every check below reads files from the prefix.
    ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
    for (const std::string& file : kInstalled) EXPECT_TRUE(fs::is_regular_file(prefix + "/" + file)) << file;

    // The description must still describe the installed bytes.
    nlohmann::json info = read_json(prefix + "/share/factorize_ZOVE/build-info/factorize_ZOVE.build.json");
    ASSERT_TRUE(info.is_object());
    // The recorded digest must match the digest of the installed binary, so installing must leave
    // the binary's bytes as the description describes them.
    EXPECT_EQ(info["binary_sha256"], *factorize::sha256_file(prefix + "/bin/factorize_ZOVE"));
    EXPECT_EQ(info["version"], PROJECT_VERSION);

    ProcessResult version = run_process(std::vector<std::string>{prefix + "/bin/factorize_check", "--version"});
    EXPECT_EQ(version.exit_code, 0);
    // The whole line is compared, trailing newline included, so any extra output fails the test.
    EXPECT_EQ(version.out, std::string("factorize_check ") + PROJECT_VERSION + "\n");

    // A benchmark installed beside it, its description among the installed
    // ones (not beside the binary): the installed factorize_check finds it.
    const std::string bench = prefix + "/bin/factorize_small";
    fs::copy_file(SMALL_RANGE_PROGRAM, bench);
    fs::copy_file(std::string(SMALL_RANGE_PROGRAM) + ".build.json",
                  prefix + "/share/factorize_ZOVE/build-info/factorize_small.build.json");
    const std::string dir = make_temp_dir();
    ProcessOptions watch;
    watch.argv = {prefix + "/bin/factorize_check", "watch", "--range", "0..99", dir + "/run.log", "--", bench};
    // TMPDIR points at the run's own directory, and FACTORIZE_PYTHON names a path that does not
    // exist.
    watch.env = {{"TMPDIR", dir}, {"FACTORIZE_PYTHON", "/nonexistent/python"}};
    ProcessResult run = run_process(watch);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The record is looked for beside the log, under the log's stem: run.json for run.log.
    nlohmann::json build = read_json(dir + "/run.json")["build"];
    EXPECT_EQ(build["known"], true) << build.dump(2);
    EXPECT_EQ(build["version"], PROJECT_VERSION) << build.dump(2);
    // lexically_normal drops "." and ".." steps from the recorded path. For example,
    // prefix/bin/../share/factorize_ZOVE/build-info/factorize_small.build.json compares equal to
    // the plain prefix path.
    EXPECT_EQ(fs::path(build["description"].get<std::string>()).lexically_normal(),
              fs::path(prefix + "/share/factorize_ZOVE/build-info/factorize_small.build.json"))
        << build.dump(2);
}

// cpack builds the package from the build tree's CPackConfig.cmake into a fresh directory. The
// test then checks the package's control fields and that it holds every installed file.
TEST(Package, IsADebianPackageOfTheInstalledFiles) {
    const std::string dpkg_deb = find_program("dpkg-deb");
    // On hosts without dpkg-deb the test is skipped, not failed.
    if (dpkg_deb.empty()) FACTORIZE_SKIP() << "dpkg-deb not found: not a Debian system, so no Debian package to check (apt-get install dpkg on one)";
    const std::string out = make_temp_dir();
    ProcessResult made = run_process(std::vector<std::string>{CPACK_COMMAND, "--config", std::string(BUILD_DIR) + "/CPackConfig.cmake",
                                                              "-B", out});
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    std::string deb;
    // Any .deb anywhere under out is accepted. If there are several, the last one in iteration
    // order is kept.
    for (const auto& entry : fs::recursive_directory_iterator(out))
        if (entry.path().extension() == ".deb") deb = entry.path().string();
    ASSERT_FALSE(deb.empty()) << made.out;

    // dpkg-deb -f prints each requested field as a "Name: value" line, so the expected string
    // fixes the package name, the version and the exact Depends list. Linking another shared
    // library changes Depends and fails this check.
    ProcessResult fields = run_process(std::vector<std::string>{dpkg_deb, "-f", deb, "Package", "Version", "Depends"});
    EXPECT_EQ(fields.out, std::string("Package: factorize-zove\nVersion: ") + PROJECT_VERSION +
                              "\nDepends: libc6, libgcc-s1, libgomp1, libhwloc15, libnettle8, libsimdjson14, libsqlite3-0, libstdc++6\n");
    ProcessResult contents = run_process(std::vector<std::string>{dpkg_deb, "-c", deb});
    // Matching up to the newline anchors the end of the path. For example, a listed README.md.bak
    // does not count as README.md.
    for (const std::string& file : kInstalled)
        EXPECT_NE(contents.out.find("./usr/" + file + "\n"), std::string::npos) << file << "\n" << contents.out;
}

}  // namespace
