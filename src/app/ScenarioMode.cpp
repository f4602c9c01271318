#include "app/ScenarioMode.h"

#include "app/Console.h"
#include "app/Modes.h"
#include "base/Platform.h"
#include "scenario/HtmlReport.h"
#include "scenario/Merge.h"
#include "scenario/ReportJson.h"
#include "scenario/Verdict.h"

#include <sstream>

namespace pump {

namespace {

// A report or JUnit file, written whole: a reader (merge, a CI server) never
// finds half of one, and a file of an earlier run is replaced.
Expected<void> writeWhole(const std::string& path, const std::string& text)
{
    if (Expected<void> written = platform::writeWholeFile(path, text); !written)
        return fail("cannot write \"" + path + "\": " + written.error());
    return {};
}

// The file, where one is asked for: made by `text` only then. A file that
// cannot be written is said, and the run's status becomes 1.
template <class Text>
void writeIfAsked(const std::optional<std::string>& file, const Text& text, scenario::Judgement& judgement)
{
    if (!file)
        return;
    if (const auto written = writeWhole(*file, text()); !written) {
        writeErrorLine(written.error());
        judgement.exitStatus = scenario::kExitRuntime;
    }
}

// Each line of a table on its own console line.
void writeTable(const std::string& table)
{
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);)
        writeConsoleLine(line);
}

} // namespace

int finishScenario(const scenario::ScenarioRun& run, const ScenarioFiles& files, int fleetStatus)
{
    const scenario::Report report = run.report();
    scenario::Judgement judgement = scenario::judge(run.config().scenario, report);
    // A run whose pumps never connected failed as a run, whatever its
    // figures say; the table and the files say the status it ends with.
    if (fleetStatus == scenario::kExitRuntime)
        judgement.exitStatus = scenario::kExitRuntime;
    const auto write = [&](const auto& file, const auto& text) { writeIfAsked(file, text, judgement); };
    write(files.report, [&] { return scenario::reportJson(report, judgement); });
    write(files.junit, [&] { return scenario::junitXml(judgement, report.scenario); });
    write(files.html, [&] { return scenario::htmlReport(report, judgement); });
    writeTable(scenario::verdictTable(judgement));
    return judgement.exitStatus;
}

int runMerge(const config::MergeConfig& config)
{
    std::vector<scenario::ReportText> texts;
    for (const std::string& path : config.reports) {
        auto read = platform::readStartupFile(path, scenario::kReportLimitBytes, std::chrono::seconds(60),
                                              platform::FileKinds::RegularOrPipe);
        if (!read)
            return usageError("report \"" + path + "\": cannot be read: " + read.error());
        // Stopped while waiting for a report (a FIFO nobody writes): nothing
        // was judged, and CI must never take that for a pass.
        if (read->interrupted)
            return scenario::kExitInconclusive;
        if (read->tooLarge)
            return usageError("report \"" + path + "\" is larger than " +
                              std::to_string(scenario::kReportLimitBytes >> 20) + " MiB");
        texts.push_back({path, std::move(read->content)});
    }
    auto merged = scenario::mergeReports(texts);
    if (!merged)
        return usageError(merged.error());
    texts.clear();
    // The files first: the table says the status that merge ends with.
    scenario::Judgement& judgement = merged->judgement;
    const auto write = [&](const auto& file, const auto& text) { writeIfAsked(file, text, judgement); };
    write(config.json, [&] { return merged->json; });
    write(config.junit, [&] { return merged->junit; });
    write(config.html, [&] { return scenario::htmlReport(merged->report, judgement); });
    writeConsoleLine(merged->header);
    writeTable(judgement.exitStatus == merged->exitStatus ? merged->table : scenario::verdictTable(judgement));
    return judgement.exitStatus;
}

} // namespace pump
