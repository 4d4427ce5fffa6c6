// Verdicts as JUnit XML, the report CI systems (Jenkins, GitLab, and
// others) read and show: a test suite a group, a test case a node or a
// record, a failure for each that is flagged or fails the gate, a skip for
// each that could not be judged.
#pragma once

#include <string>
#include <vector>

#include "analysis/compare.hpp"
#include "analysis/fleet.hpp"

namespace factorize {

struct JunitCase {
    std::string classname, name;
    bool failed = false, skipped = false;
    std::string message;  // the failure's or the skip's, one line
    std::string type;     // the failure's kind, one word
    std::string text;     // the failure's body, or what a passing case says (system-out)
};

struct JunitSuite {
    std::string name;
    std::vector<JunitCase> cases;
};

// Returns the suites as one JUnit XML document: every text escaped, and the
// characters XML 1.0 cannot hold left out.
std::string junit_xml(const std::string& name, const std::vector<JunitSuite>& suites);

// Returns the fleet as JUnit XML: a suite a group, a case a node; a
// flagged node fails with its rule and why, a node not judged is skipped.
std::string render_fleet_junit(const FleetTable& table);

// Returns compare's verdicts as JUnit XML: a case a record against the
// baseline, failed where its headline verdict is what fail_on names
// ("slower", "faster" or "change"; never when empty).
std::string render_compare_junit(const CompareTable& table, const std::string& fail_on);

}  // namespace factorize
