// The forms of compare's and fleet's tables, each once: the command line
// offers their names and the commands write the one asked for.
#include "present/junit.hpp"
#include "present/prometheus.hpp"
#include "present/render.hpp"

namespace factorize {
namespace {

// Returns a JSON document as the commands print it: indented, any bytes
// that are not UTF-8 replaced.
std::string json_text(const nlohmann::json& document) {
    return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

// Built on the first call as a function-local static and returned by reference, so rendered() and
// format_names() always walk the same list. Text must stay first because rendered() falls back to
// front().
const std::vector<Renderer<CompareTable>>& compare_renderers() {
    // Each lambda adapts one render function to the shared signature and ignores the settings it
    // does not use: only text reads width and only junit reads fail_on.
    static const std::vector<Renderer<CompareTable>> kForms = {
        {"text", [](const CompareTable& t, const RenderSettings& s) { return render_text(t, s.width); }},
        {"markdown", [](const CompareTable& t, const RenderSettings&) { return render_markdown(t); }},
        {"csv", [](const CompareTable& t, const RenderSettings&) { return render_csv(t); }},
        {"json", [](const CompareTable& t, const RenderSettings&) { return json_text(render_json(t)); }},
        {"junit", [](const CompareTable& t, const RenderSettings& s) { return render_compare_junit(t, s.fail_on); }},
    };
    return kForms;
}

// Of the three lists, only the fleet's offers prometheus, and none of these lambdas reads the
// settings.
const std::vector<Renderer<FleetTable>>& fleet_renderers() {
    static const std::vector<Renderer<FleetTable>> kForms = {
        {"text", [](const FleetTable& t, const RenderSettings&) { return render_fleet_text(t); }},
        {"markdown", [](const FleetTable& t, const RenderSettings&) { return render_fleet_markdown(t); }},
        {"csv", [](const FleetTable& t, const RenderSettings&) { return render_fleet_csv(t); }},
        {"json", [](const FleetTable& t, const RenderSettings&) { return json_text(render_fleet_json(t)); }},
        {"prometheus", [](const FleetTable& t, const RenderSettings&) { return fleet_exposition(t); }},
        {"junit", [](const FleetTable& t, const RenderSettings&) { return render_fleet_junit(t); }},
    };
    return kForms;
}

// History has no prometheus or junit form, so asking for either one falls back to text through
// rendered().
const std::vector<Renderer<NodeHistory>>& history_renderers() {
    static const std::vector<Renderer<NodeHistory>> kForms = {
        {"text", [](const NodeHistory& h, const RenderSettings&) { return render_history_text(h); }},
        {"markdown", [](const NodeHistory& h, const RenderSettings&) { return render_history_markdown(h); }},
        {"csv", [](const NodeHistory& h, const RenderSettings&) { return render_history_csv(h); }},
        {"json", [](const NodeHistory& h, const RenderSettings&) { return json_text(render_history_json(h)); }},
    };
    return kForms;
}

}  // namespace factorize
