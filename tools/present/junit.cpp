/*
 * Builds JUnit XML from the fleet's and compare's verdicts. render_fleet_junit and
 * render_compare_junit each turn their table into JunitSuite and JunitCase values, and junit_xml
 * writes those values out as one document. Every name and text goes through xml_text, which first
 * drops the control characters XML 1.0 cannot hold and then escapes what is left. Each testsuite's
 * counts, and the total on testsuites, are summed from the cases as they are written. Times and
 * errors are always written as zero.
 */
#include "present/junit.hpp"

#include "text/format.hpp"

namespace factorize {
namespace {

// Returns text as an XML attribute or element holds it.
std::string xml_text(const std::string& text) {
    std::string kept;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // XML 1.0 holds no control character but tab, line feed and return.
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
        kept += text[i];
    }
    // Control characters are dropped before escaping, so the escaping never has to deal with them.
    return html_escape(kept);
}

// The leading space lets attributes be appended straight after an element's name or after one
// another.
std::string attribute(const char* name, const std::string& value) {
    return std::string(" ") + name + "=\"" + xml_text(value) + "\"";
}

}  // namespace

std::string junit_xml(const std::string& name, const std::vector<JunitSuite>& suites) {
    size_t tests = 0, failures = 0, skipped = 0;
    std::string body;
    for (const JunitSuite& suite : suites) {
        size_t suite_failures = 0, suite_skipped = 0;
        std::string cases;
        for (const JunitCase& c : suite.cases) {
            suite_failures += c.failed;
            suite_skipped += c.skipped;
            // Each case starts the same way. How it closes depends on which of the branches below
            // applies.
            cases += "    <testcase" + attribute("classname", c.classname) + attribute("name", c.name) + " time=\"0\"";
            // Failed takes precedence over skipped, and skipped over text. A case with none of
            // these closes itself with no body.
            if (c.failed)
                cases += ">\n      <failure" + attribute("message", c.message) + attribute("type", c.type) + ">" +
                         xml_text(c.text) + "</failure>\n    </testcase>\n";
            else if (c.skipped)
                cases += ">\n      <skipped" + attribute("message", c.message) + "/>\n    </testcase>\n";
            else if (!c.text.empty())
                cases += ">\n      <system-out>" + xml_text(c.text) + "</system-out>\n    </testcase>\n";
            else
                cases += "/>\n";
        }
        // The suite's counts are known only after all of its cases are written, so the cases are
        // gathered first and then wrapped.
        body += "  <testsuite" + attribute("name", suite.name) + " tests=\"" + std::to_string(suite.cases.size()) +
                "\" failures=\"" + std::to_string(suite_failures) + "\" errors=\"0\" skipped=\"" +
                std::to_string(suite_skipped) + "\" time=\"0\">\n" + cases + "  </testsuite>\n";
        tests += suite.cases.size();
        failures += suite_failures;
        skipped += suite_skipped;
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites" + attribute("name", name) + " tests=\"" +
           std::to_string(tests) + "\" failures=\"" + std::to_string(failures) + "\" errors=\"0\" skipped=\"" +
           std::to_string(skipped) + "\" time=\"0\">\n" + body + "</testsuites>\n";
}

// There is one suite per group, with the nodes matched to groups by the group's value string. A
// node whose group is not among table.groups gets no case, and a group with no nodes gives an
// empty suite.
std::string render_fleet_junit(const FleetTable& table) {
    std::vector<JunitSuite> suites;
    for (const FleetGroup& group : table.groups) {
        JunitSuite suite{"fleet: " + table.field + " = " + group.value, {}};
        for (const FleetNode& node : table.nodes) {
            if (node.group != group.value) continue;
            JunitCase c;
            c.classname = "fleet." + group.value;
            c.name = node.node;
            if (node.flagged) {
                c.failed = true;
                // A flagged node with no rule still fails, with "flagged" as the failure's type.
                c.type = node.rule.empty() ? "flagged" : node.rule;
                c.message = node.verdict + ": " + node.flagged_by;
                c.text = node.flagged_by + "\n" + node.why;
            } else if (node.verdict == "not judged" || node.verdict == "no figure") {
                c.skipped = true;
                c.message = node.verdict + ": " + node.why;
            } else {
                c.text = node.verdict;
            }
            suite.cases.push_back(c);
        }
        suites.push_back(suite);
    }
    return junit_xml("factorize_check fleet", suites);
}

// Every file but the baseline gets one case. verdicts is indexed by the file's position, while
// conclusions are taken in turn, one per non-baseline file.
std::string render_compare_junit(const CompareTable& table, const std::string& fail_on) {
    JunitSuite suite{"compare against " + record_name(table.files[table.baseline]), {}};
    size_t conclusion = 0;
    for (size_t i = 0; i < table.files.size(); ++i) {
        if (i == table.baseline) continue;
        JunitCase c;
        c.classname = "compare";
        c.name = record_name(table.files[i]);
        const std::string& verdict = i < table.verdicts.size() ? table.verdicts[i] : "";
        // A missing verdict or conclusion reads as empty, so a short list does not stop the cases
        // from being built.
        const std::string said = conclusion < table.conclusions.size() ? table.conclusions[conclusion++] : "";
        // "change" fails a record that is either faster or slower. An empty fail_on fails nothing.
        if (!fail_on.empty() &&
            (verdict == fail_on || (fail_on == "change" && (verdict == "faster" || verdict == "slower")))) {
            c.failed = true;
            c.type = verdict;
            c.message = c.name + " is " + verdict + " than " + record_name(table.files[table.baseline]) +
                        " beyond its interval (--fail-on " + fail_on + ")";
            c.text = said;
        } else if (verdict.empty()) {
            c.skipped = true;
            c.message = "no interval to judge by: " + said;
        } else {
            c.text = said;
        }
        suite.cases.push_back(c);
    }
    return junit_xml("factorize_check compare", {suite});
}

}  // namespace factorize
