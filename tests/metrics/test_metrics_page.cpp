// The page as a whole: the families about the program itself, and
// docs/metrics.md, whose table must list every family the page can hold,
// each with its type and labels.

#include "metrics/PrometheusText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using pump::metrics::metricsPage;
using pump::metrics::processText;

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The value of the sample line `name` (without labels), as a number.
std::optional<double> sampleValue(const std::string& page, const std::string& name)
{
    for (const std::string& line : linesOf(page))
        if (line.starts_with(name + " "))
            return std::stod(line.substr(name.size() + 1));
    return std::nullopt;
}

TEST(MetricsPage, BuildInfoAndTheProcessFiguresTheSystemGave)
{
    pump::platform::ProcessFigures figures;
    figures.startTimeSeconds = 1766050000.25;
    figures.cpuSeconds = 0.000125;
    figures.residentBytes = 7'340'032;
    figures.openDescriptors = 9;
    const std::string text = processText(figures, "2.1.0 \"dev\"");
    for (const std::string& line : {
             std::string(R"(pump_simulator_build_info{version="2.1.0 \"dev\""} 1)"),
             std::string("# TYPE process_start_time_seconds gauge"),
             std::string("process_start_time_seconds 1766050000.25"),
             std::string("# TYPE process_cpu_seconds_total counter"),
             std::string("process_cpu_seconds_total 0.000125"),
             std::string("process_resident_memory_bytes 7340032"),
             std::string("process_open_fds 9"),
         }) {
        const std::vector<std::string> lines = linesOf(text);
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << text;
    }
    // What the system does not give is left out rather than shown as 0.
    const std::string bare = processText({}, "2.1.0");
    EXPECT_NE(bare.find("pump_simulator_build_info{version=\"2.1.0\"} 1\n"), std::string::npos) << bare;
    EXPECT_EQ(bare.find("process_"), std::string::npos) << bare;
}

#ifdef __linux__
// From /proc/self: figures that belong to this very test process.
TEST(MetricsPage, OnLinuxTheProcessFamiliesDescribeThisProcess)
{
    const std::string page = metricsPage(pump::Stats{});
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto start = sampleValue(page, "process_start_time_seconds");
    ASSERT_TRUE(start) << page;
    // Started within the last day, and not in the future (ticks round down).
    EXPECT_LE(*start, now + 1);
    EXPECT_GT(*start, now - 86400);
    const auto cpu = sampleValue(page, "process_cpu_seconds_total");
    ASSERT_TRUE(cpu) << page;
    EXPECT_GE(*cpu, 0);
    const auto resident = sampleValue(page, "process_resident_memory_bytes");
    ASSERT_TRUE(resident) << page;
    EXPECT_GT(*resident, 1 << 20);
    // Standard input, output and error at least, and one more once opened.
    const auto open = sampleValue(page, "process_open_fds");
    ASSERT_TRUE(open) << page;
    EXPECT_GE(*open, 3);
    std::ifstream extra("/proc/self/stat");
    ASSERT_TRUE(extra.is_open());
    EXPECT_EQ(sampleValue(metricsPage(pump::Stats{}), "process_open_fds"), *open + 1);
}
#endif

// Every family with its type and label names, from a page or from the doc.
struct Family
{
    std::string type;
    std::set<std::string> labels;
    bool operator==(const Family&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Family& f)
{
    out << f.type << " {";
    for (const std::string& l : f.labels)
        out << l << ",";
    return out << "}";
}

std::map<std::string, Family> familiesOfPage(const std::string& page)
{
    std::map<std::string, Family> families;
    std::string current;
    for (const std::string& line : linesOf(page)) {
        if (line.starts_with("# TYPE ")) {
            std::istringstream in(line.substr(7));
            std::string name, type;
            in >> name >> type;
            families[name].type = type;
            current = name;
            continue;
        }
        if (line.starts_with('#'))
            continue;
        const std::size_t open = line.find('{');
        if (open == std::string::npos)
            continue;
        // Label names: what precedes each `="`, after `{` or `",`.
        const std::string labels = line.substr(open + 1, line.rfind('}') - open - 1);
        for (std::size_t at = 0; at < labels.size();) {
            const std::size_t eq = labels.find("=\"", at);
            const std::string key = labels.substr(at, eq - at);
            if (key != "le")
                families[current].labels.insert(key);
            // Past the value, whose quotes inside are escaped.
            std::size_t end = eq + 2;
            while (end < labels.size() && labels[end] != '"')
                end += labels[end] == '\\' ? 2 : 1;
            at = end + 2; // past `",`
        }
    }
    return families;
}

// The table's rows: | `name` | type | `label`, `label` | meaning |
std::map<std::string, Family> familiesOfDoc(const std::string& doc)
{
    std::map<std::string, Family> families;
    for (const std::string& line : linesOf(doc)) {
        if (!line.starts_with("| `"))
            continue;
        std::vector<std::string> cells;
        std::istringstream row(line.substr(1));
        for (std::string cell; std::getline(row, cell, '|');)
            cells.push_back(cell);
        if (cells.size() < 4)
            continue;
        const auto words = [](const std::string& cell) {
            std::vector<std::string> out;
            for (std::size_t at = cell.find('`'); at != std::string::npos; at = cell.find('`', at)) {
                const std::size_t end = cell.find('`', at + 1);
                out.push_back(cell.substr(at + 1, end - at - 1));
                at = end + 1;
            }
            return out;
        };
        const std::vector<std::string> name = words(cells[0]);
        std::istringstream typeCell(cells[1]);
        Family family;
        typeCell >> family.type;
        for (const std::string& label : words(cells[2]))
            family.labels.insert(label);
        if (name.size() == 1)
            families[name[0]] = family;
    }
    return families;
}

TEST(MetricsPage, TheDocumentationListsEveryFamilyWithItsTypeAndLabels)
{
    // Every family present: twins, a scenario with a reaction expectation
    // and a busy share, and every process figure.
    pump::Stats stats;
    stats.twin = true;
    stats.tls = true;
    pump::ScenarioStats scenario;
    scenario.stage = "steady";
    scenario.busy = 0.5;
    scenario.reactions = {{"quick", 1, 0, 0, {}}};
    stats.scenario = scenario;
    pump::platform::ProcessFigures figures{1.0, 2.0, 3, 4};
    const std::string page = pump::metrics::prometheusText(stats) + processText(figures, "1.0.0");

    std::ifstream in(std::filesystem::path(PUMP_SOURCE_DIR) / "docs" / "metrics.md", std::ios::binary);
    ASSERT_TRUE(in.is_open());
    std::ostringstream doc;
    doc << in.rdbuf();
    const auto documented = familiesOfDoc(doc.str());
    const auto served = familiesOfPage(page);
    for (const auto& [name, family] : served) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(documented.contains(name)) << "served but not in docs/metrics.md";
        EXPECT_EQ(documented.at(name), family);
    }
    for (const auto& [name, family] : documented)
        EXPECT_TRUE(served.contains(name)) << name << " is in docs/metrics.md but never served";
}

} // namespace
