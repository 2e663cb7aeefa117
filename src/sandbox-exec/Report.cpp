/*
 * Renders a launch's report as text, one line per list.
 */
#include "Report.h"

namespace SandboxExec::ReportText {
namespace {

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    // No separator before the first item: {"A", "B"} gives "A; B".
    for (const auto& item : items) text += (text.empty() ? "" : "; ") + item;
    return text;
}

} // namespace

std::string describe(const Report& report) {
    std::string text = "in force: " + joined(report.layers) + "\n";
    if (!report.missing.empty()) text += "missing: " + joined(report.missing) + "\n";
    return text;
}

} // namespace SandboxExec::ReportText
