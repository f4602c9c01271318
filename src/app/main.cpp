#include "app/Console.h"
#include "app/Modes.h"
#include "base/Platform.h"
#include "config/Config.h"
#include "config/Options.h"
#include "loop/EventLoop.h"
#include "scenario/Verdict.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace {

void writeOut(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The help names the guides and examples by their place in the source tree
// (docs/scenario.yaml). A program installed as <prefix>/bin/pump-simulator
// finds them under <prefix>/share/doc/pump-simulator in the same layout,
// and names them there.
std::string helpText()
{
    std::string text = pump::config::helpText();
    const std::optional<std::string> program = pump::platform::executablePath();
    if (!program)
        return text;
    const std::filesystem::path bin = std::filesystem::path(*program).parent_path();
    if (bin.filename() != "bin")
        return text;
    const std::filesystem::path docs = bin.parent_path() / "share" / "doc" / "pump-simulator";
    if (pump::platform::pathKind((docs / "docs" / "scenario.yaml").string()) != pump::platform::PathKind::Regular)
        return text;
    const std::string installed = docs.generic_string() + "/docs/";
    // Each path that starts a word: "see docs/report.md", or one that the
    // help's wrapping moved to a line of its own.
    for (std::size_t at = text.find("docs/"); at != std::string::npos; at = text.find("docs/", at)) {
        if (at > 0 && text[at - 1] != ' ' && text[at - 1] != '\n' && text[at - 1] != '(') {
            at += 5;
            continue;
        }
        text.replace(at, 5, installed);
        at += installed.size();
    }
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    // Before anything else: without a handler SIGTERM/SIGINT would kill the
    // process (status 143/130) instead of letting it stop in order, and
    // start-up (reading a settings file from a pipe; for the window, Qt, its
    // plugins, a display connection) takes long enough for a supervisor's
    // signal to land in it.
    pump::loop::installTerminationHandling();
    pump::platform::prepareConsole();

    const auto loaded = pump::config::load(
        {pump::platform::arguments(argc, argv),
         [](const std::string& name) { return pump::platform::environmentVariable(name); }, std::nullopt});
    if (!loaded) {
        const pump::config::UsageError& error = loaded.error();
        for (const std::string& warning : error.warnings)
            pump::writeErrorLine(warning);
        // Asked to stop while starting (reading the settings, say, from a
        // FIFO that nobody writes): nothing has been shown or connected yet,
        // so stopping now is the clean way out.
        if (error.interrupted)
            return error.scenario ? pump::scenario::kExitInconclusive : 0;
        if (!error.unattended)
            return pump::stopWindowWithUsageError(error.text, argc, argv);
        return pump::usageError(error.text);
    }
    const pump::config::RunConfig& config = *loaded;
    if (config.action == pump::config::Action::ShowHelp) {
        writeOut(helpText());
        return 0;
    }
    if (config.action == pump::config::Action::ShowVersion) {
        writeOut(pump::config::versionText() + "\n" + std::string(pump::config::licenceText()) + "\n");
        return 0;
    }
    if (config.action == pump::config::Action::Merge) {
        const int status = pump::runMerge(config.merge);
        pump::finishConsole();
        return status;
    }
    for (const std::string& warning : config.warnings)
        pump::writeErrorLine(warning);
    // A request from here on reaches the event loop through the handler
    // that each mode sets.
    if (pump::loop::terminationRequested())
        return config.scenario ? pump::scenario::kExitInconclusive : 0;

    int status = 0;
    switch (config.mode) {
    case pump::config::Mode::Fleet:
        status = pump::runFleet(config);
        break;
    case pump::config::Mode::Headless:
        status = pump::runHeadless(config);
        break;
    case pump::config::Mode::Window:
        status = pump::runWindow(config, argc, argv);
        break;
    }
    pump::finishConsole();
    return status;
}
