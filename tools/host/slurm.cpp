#include "host/slurm.hpp"

#include <cctype>
#include <map>
#include <sstream>

#include "run/process.hpp"

namespace factorize {
namespace {

// Slurm's controller answers at once or not at all; a minute-long wait for
// a configuration it cannot find must not hold the command.
constexpr double kScontrolSeconds = 10;
constexpr size_t kMostBytes = 64 << 20;

// Returns a line's KEY=VALUE words; a word without "=" belongs to the value
// before it (a reason has spaces).
std::map<std::string, std::string> fields_of(const std::string& line) {
    std::map<std::string, std::string> fields;
    std::istringstream words(line);
    std::string word, key;
    while (words >> word) {
        const size_t equals = word.find('=');
        const bool is_key = equals != std::string::npos && equals > 0 &&
                            std::isalpha(static_cast<unsigned char>(word[0])) &&
                            word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz/:") == equals;
        if (is_key) {
            key = word.substr(0, equals);
            fields[key] = word.substr(equals + 1);
        } else if (!key.empty()) {
            fields[key] += " " + word;
        }
    }
    return fields;
}

// Returns a state's flags as words: "MIXED+DRAIN" gives MIXED and DRAIN; a
// trailing "*" (not responding) and "~" (powered off) are dropped.
std::vector<std::string> state_words(const std::string& state) {
    std::vector<std::string> words;
    std::string word;
    for (char c : state + "+") {
        if (c == '+') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else if (c != '*' && c != '~' && c != '#' && c != '!' && c != '%' && c != '$' && c != '@' && c != '^' &&
                   c != '-') {
            word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    return words;
}

bool has_word(const std::string& state, const std::string& wanted) {
    for (const std::string& word : state_words(state))
        if (word == wanted || word.rfind(wanted, 0) == 0) return true;
    return false;
}

std::vector<std::string> split(const std::string& text, char by) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, by))
        if (!part.empty()) parts.push_back(part);
    return parts;
}

std::optional<std::string> scontrol(const std::vector<std::string>& args, double seconds = kScontrolSeconds) {
    const std::string program = resolve_command("scontrol");
    if (program.find('/') == std::string::npos) return std::nullopt;
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return program_output(argv, kMostBytes, seconds);
}

}  // namespace

bool SlurmNode::drained() const { return has_word(state, "DRAIN"); }  // DRAIN, DRAINING, DRAINED
bool SlurmNode::down() const { return has_word(state, "DOWN") || has_word(state, "FAIL"); }

std::vector<SlurmNode> parse_slurm_nodes(const std::string& text) {
    std::vector<SlurmNode> nodes;
    for (const std::string& line : split(text, '\n')) {
        std::map<std::string, std::string> f = fields_of(line);
        if (f["NodeName"].empty()) continue;
        SlurmNode node;
        node.name = f["NodeName"];
        node.state = f["State"];
        std::string reason = f["Reason"];
        // Slurm adds who set it and when: "text [root@2026-12-13T10:00:00]".
        if (const size_t at = reason.rfind(" ["); at != std::string::npos && !reason.empty() && reason.back() == ']')
            reason.erase(at);
        node.reason = reason == "(null)" ? "" : reason;
        const std::string features = f.count("ActiveFeatures") ? f["ActiveFeatures"] : f["Features"];
        if (features != "(null)") node.features = split(features, ',');
        node.reserved = has_word(node.state, "RESERVED") || has_word(node.state, "MAINT");
        nodes.push_back(node);
    }
    return nodes;
}

std::vector<std::string> active_reservation_hostlists(const std::string& text) {
    std::vector<std::string> lists;
    for (const std::string& line : split(text, '\n')) {
        std::map<std::string, std::string> f = fields_of(line);
        if (f["State"] == "ACTIVE" && !f["Nodes"].empty() && f["Nodes"] != "(null)") lists.push_back(f["Nodes"]);
    }
    return lists;
}

std::optional<std::vector<SlurmNode>> read_slurm_nodes(std::string& error) {
    const std::optional<std::string> shown = scontrol({"show", "node", "-o"});
    if (!shown) {
        error = "scontrol show node did not answer (is this a Slurm cluster's login node, and scontrol on PATH?)";
        return std::nullopt;
    }
    std::vector<SlurmNode> nodes = parse_slurm_nodes(*shown);
    // A reservation's nodes are someone's plan: a drain stays off them.
    const std::optional<std::string> reservations = scontrol({"show", "reservation", "-o"});
    if (!reservations) {
        error = "scontrol show reservation did not answer: the reserved nodes cannot be told";
        return std::nullopt;
    }
    for (const std::string& list : active_reservation_hostlists(*reservations)) {
        const std::optional<std::string> names = scontrol({"show", "hostnames", list});
        if (!names) {
            error = "scontrol show hostnames " + list + " did not answer";
            return std::nullopt;
        }
        for (const std::string& name : split(*names, '\n'))
            for (SlurmNode& node : nodes)
                if (node.name == name) node.reserved = true;
    }
    return nodes;
}

std::vector<std::string> slurm_node_features(const std::string& node) {
    // Asked at every run under Slurm: a controller that does not answer costs
    // a run no more than the version's question does.
    constexpr double kFeaturesSeconds = 5;
    const std::optional<std::string> shown = scontrol({"show", "node", node, "-o"}, kFeaturesSeconds);
    if (!shown) return {};
    const std::vector<SlurmNode> nodes = parse_slurm_nodes(*shown);
    return nodes.size() == 1 ? nodes.front().features : std::vector<std::string>{};
}

}  // namespace factorize
