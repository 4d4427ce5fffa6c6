// factorize_check report: one page that opens offline, escapes every string
// of a record, and says why it has no pictures when it has none. Checked in
// a real browser: Debian's chromium, headless, loads the page from a file
// with no console message and no request of the page's own, draws the
// pictures, and runs no script that a hostile record carries.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/skip.hpp"

namespace {

using namespace testing_support;

const std::string kRecord = std::string(SOURCE_DIR) + "/docs/records/first128-team2.json";

// A record of the same run whose strings carry markup and script.
std::string write_hostile(const std::string& dir) {
    nlohmann::json r = nlohmann::json::parse(read_file(kRecord));
    r["host"]["cpu_model"] = "<script>document.title='pwned'</script><img src=x onerror=\"document.title='pwned'\">";
    r["build"]["compiler_version_text"] = "</td></tr></table><b>bold</b>&amp;";
    const std::string path = dir + "/hostile.json";
    std::ofstream(path) << r.dump();
    return path;
}

ProcessResult report(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    ProcessOptions options;
    options.argv = {CHECK_PROGRAM, "report"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = std::move(env);
    return run_process(options);
}

// Returns the lines of a browser's log that report a console message.
std::vector<std::string> console_messages(const std::string& log) {
    std::vector<std::string> found;
    for (const std::string& line : split_lines(log))
        if (line.find(":CONSOLE") != std::string::npos) found.push_back(line);
    return found;
}

// Runs the browser under a limit (it starts in about 2 s here).
ProcessResult run_browser(std::vector<std::string> argv, const std::string& doing) {
    ProcessOptions options;
    options.argv = std::move(argv);
    options.waiting_for = "headless chromium " + doing;
    return run_process(options);
}

bool has_matplotlib() { return run_process({"/usr/bin/python3", "-c", "import matplotlib"}).exit_code == 0; }

TEST(Report, EscapesEveryStringOfARecord) {
    const std::string dir = make_temp_dir();
    const std::string hostile = write_hostile(dir);
    const std::string page = dir + "/page.html";
    // Without matplotlib the pictures asked for are missing: the page is
    // written and says why, and the command fails.
    ProcessResult result = report({kRecord, hostile, "--out", page}, {{"FACTORIZE_PYTHON", "/nonexistent/python"}});
    ASSERT_EQ(result.exit_code, 2) << result.err;
    EXPECT_NE(result.err.find("missing: no pictures: no Python with matplotlib was found"), std::string::npos)
        << result.err;
    const std::string html = read_file(page);
    EXPECT_EQ(html.find("<script"), std::string::npos) << "no script element at all";
    EXPECT_EQ(html.find("<b>bold"), std::string::npos);
    EXPECT_NE(html.find("&lt;script&gt;document.title=&#39;pwned&#39;&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(html.find("&lt;/td&gt;&lt;/tr&gt;&lt;/table&gt;&lt;b&gt;bold&lt;/b&gt;&amp;amp;"), std::string::npos);
    EXPECT_NE(html.find("Content-Security-Policy\" content=\"default-src 'none'"), std::string::npos);
    // Without matplotlib: no pictures, and the page says why.
    EXPECT_EQ(html.find("data:image/svg+xml"), std::string::npos);
    EXPECT_NE(html.find("<li>no pictures: no Python with matplotlib was found"), std::string::npos);
    EXPECT_NE(html.find("divider (mean of the numbers&#39; per-core rates)"), std::string::npos) << "the verdicts";

    // An existing page is replaced only when asked.
    ProcessResult again = report({kRecord, "--out", page});
    EXPECT_EQ(again.exit_code, 2);
    EXPECT_NE(again.err.find("exists already; pass --force"), std::string::npos) << again.err;
    EXPECT_EQ(read_file(page), html);
}

TEST(Report, OpensInABrowserOfflineAndRunsNoRecordsScript) {
    const std::string chromium = find_program("chromium");
    if (chromium.empty()) FACTORIZE_SKIP() << "chromium is not installed: apt-get install chromium (tools/install-prerequisites.sh test)";
    const std::string dir = make_temp_dir();
    const std::string hostile = write_hostile(dir);
    const std::string page = dir + "/page.html";
    ProcessResult made = report({kRecord, hostile, "--out", page});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const bool pictures = has_matplotlib();
    if (pictures) {
        EXPECT_NE(read_file(page).find("data:image/svg+xml;base64,"), std::string::npos);
    }

    // A fresh profile, nothing in the background, and no way out: names
    // resolve nowhere and any request goes to a proxy that is not there.
    const std::vector<std::string> browser = {chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                              "--disable-background-networking", "--disable-component-update",
                                              "--disable-sync", "--host-resolver-rules=MAP * ~NOTFOUND",
                                              "--proxy-server=127.0.0.1:9", "--enable-logging=stderr", "--v=0",
                                              "--user-data-dir=" + dir + "/profile"};
    // The control: a page that does log a message, seen by the same check.
    const std::string control = dir + "/control.html";
    std::ofstream(control) << "<!DOCTYPE html><title>control</title><script>console.log('factorize control "
                              "message')</script>";
    std::vector<std::string> control_dump = browser;
    control_dump.insert(control_dump.end(), {"--dump-dom", "file://" + control});
    const std::vector<std::string> control_messages =
        console_messages(run_browser(control_dump, "loading a page that logs").err);
    ASSERT_EQ(control_messages.size(), 1u) << "the console check must see the control page's message";
    EXPECT_NE(control_messages[0].find("factorize control message"), std::string::npos) << control_messages[0];

    std::vector<std::string> dump = browser;
    dump.insert(dump.end(), {"--log-net-log=" + dir + "/net.json", "--dump-dom", "file://" + page});
    ProcessResult loaded = run_browser(dump, "loading the report");
    ASSERT_EQ(loaded.exit_code, 0) << loaded.err;
    EXPECT_NE(loaded.out.find("<title>factorize_ZOVE: 2 runs</title>"), std::string::npos)
        << "the record's script would have changed the title";
    EXPECT_EQ(loaded.out.find("pwned</title>"), std::string::npos);
    EXPECT_NE(loaded.out.find("&lt;script&gt;document.title"), std::string::npos) << "shown as text";
    // No console message: no error, no refused load, no script.
    EXPECT_EQ(console_messages(loaded.err), std::vector<std::string>{});
    // No request of the page's own: the browser's own background requests
    // have no origin; a page's would have the file's (null).
    nlohmann::json net = nlohmann::json::parse(read_file(dir + "/net.json"), nullptr, false);
    ASSERT_TRUE(net.is_object()) << "the browser's net log";
    const auto& types = net["constants"]["logEventTypes"];
    ASSERT_TRUE(types.contains("URL_REQUEST_START_JOB"));
    const int start_job = types["URL_REQUEST_START_JOB"].get<int>();
    int page_requests = 0;
    for (const auto& event : net["events"]) {
        if (event["type"] == start_job && event.contains("params") && event["params"].contains("initiator") &&
            event["params"]["initiator"] != "not an origin") {
            ++page_requests;
            ADD_FAILURE() << "the page requested " << event["params"].value("url", std::string("?"));
        }
    }
    EXPECT_EQ(page_requests, 0);

    if (!pictures) FACTORIZE_SKIP() << "no matplotlib: the pictures' rendering is not checked; apt-get install python3-matplotlib (tools/install-prerequisites.sh pictures)";
    // The pictures render: the screenshot holds the palette's blue bars.
    std::vector<std::string> shot = browser;
    shot.insert(shot.end(), {"--window-size=1300,1600", "--screenshot=" + dir + "/shot.png", "file://" + page});
    ASSERT_EQ(run_browser(shot, "taking a screenshot of the report").exit_code, 0);
    ProcessResult blue = run_process(
        {"/usr/bin/python3", "-c",
         "import sys, matplotlib.image as m\n"
         "p = m.imread(sys.argv[1])\n"
         "r, g, b = p[..., 0], p[..., 1], p[..., 2]\n"
         "print(int(((abs(r - 0x00/255) < 0.05) & (abs(g - 0x72/255) < 0.05) & (abs(b - 0xB2/255) < 0.05)).sum()))",
         dir + "/shot.png"});
    ASSERT_EQ(blue.exit_code, 0) << blue.err;
    EXPECT_GT(std::stol(blue.out), 2000) << "pixels of the bars' blue in the screenshot";
}

}  // namespace

namespace {

// Writes a fleet of nodes whole runs each (a measured whole run's record,
// renamed by node) in dir; every tenth node's divider 10 % slower.
void write_fleet(const std::string& dir, int nodes) {
    const nlohmann::json base =
        nlohmann::json::parse(read_file(std::string(SOURCE_DIR) + "/docs/records/gcc-team2.json"));
    for (int i = 0; i < nodes; ++i) {
        nlohmann::json r = base;
        char node[16];
        snprintf(node, sizeof node, "node%03d", i);
        r["host"]["slurm"] = {{"node_name", node}};
        if (i % 10 == 0)
            for (auto& rate : r["timeline"]["per_core_rate"]["sample_rate"]) rate = rate.get<double>() * 0.9;
        std::ofstream(dir + "/" + node + ".json") << r.dump();
    }
}

}  // namespace

// A fleet's page leads with the fleet, then the flagged nodes' runs in
// full, worst first; the healthy nodes are rows of its table, not
// pictures, so that twice the nodes add rows and no picture; the browser
// renders it.
TEST(Report, AFleetsPageLeadsWithTheFleetAndShowsOnlyTheFlaggedInFull) {
    const std::string dir = make_temp_dir();
    std::map<int, std::string> pages;
    for (int nodes : {20, 40}) {
        const std::string records = dir + "/fleet" + std::to_string(nodes);
        std::filesystem::create_directories(records);
        write_fleet(records, nodes);
        pages[nodes] = dir + "/fleet" + std::to_string(nodes) + ".html";
        ProcessResult made = report({records, "--out", pages[nodes]});
        ASSERT_EQ(made.exit_code, 0) << made.err;
    }
    const std::string page = read_file(pages[40]);
    const size_t fleet = page.find("<h2>Fleet</h2>"), flagged = page.find("<h2>Flagged nodes</h2>");
    ASSERT_NE(fleet, std::string::npos);
    ASSERT_NE(flagged, std::string::npos);
    EXPECT_LT(fleet, flagged);
    EXPECT_EQ(page.find("<h2>Comparison</h2>"), std::string::npos) << "no table of forty columns";
    // The four flagged nodes, worst first, each in full; no healthy one.
    EXPECT_NE(page.find("<h2>node000.json</h2>"), std::string::npos);
    EXPECT_NE(page.find("<h2>node030.json</h2>"), std::string::npos);
    EXPECT_EQ(page.find("<h2>node001.json</h2>"), std::string::npos);
    EXPECT_NE(page.find("<td>node001</td>"), std::string::npos) << "a healthy node is a row";
    if (has_matplotlib()) {
        size_t images = 0;
        for (size_t at = page.find("data:image/png"); at != std::string::npos; at = page.find("data:image/png", at + 1))
            ++images;
        EXPECT_EQ(images, 1u + 4 * 2) << "the fleet's picture, and the flagged runs' progress and rate";
        // Twenty healthy nodes more: rows of text, a few hundred bytes each.
        const size_t smaller = read_file(pages[20]).size();
        EXPECT_LT(page.size(), smaller + 20 * 2000 + 2 * 300000) << "two flagged nodes more, and rows";
    }
    const std::string chromium = find_program("chromium");
    if (chromium.empty()) FACTORIZE_SKIP() << "chromium is not installed: apt-get install chromium (tools/install-prerequisites.sh test)";
    ProcessResult shown = run_browser({chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                       "--disable-background-networking", "--disable-component-update",
                                       "--disable-sync", "--user-data-dir=" + dir + "/profile", "--dump-dom",
                                       "file://" + pages[40]},
                                      "loading a fleet's report");
    ASSERT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_NE(shown.out.find("<title>factorize_ZOVE: 40 runs</title>"), std::string::npos);
}
