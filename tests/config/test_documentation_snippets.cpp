// The snippets of the README and the guides run as they are written: every
// YAML block parses (a scenario with the scenario parser, a twin's
// parameters with the twin file's, anything else as YAML), every settings
// file block with the INI reader, and every shell block passes `bash -n`.
// So does each example file the guides and --help name.

#include "config/Ini.h"
#include "pump/TwinFile.h"
#include "scenario/Scenario.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

struct Snippet
{
    std::string where; // file:line of its opening fence
    std::string language;
    std::string text;
};

// The fenced blocks of a Markdown page: ```language ... ```.
std::vector<Snippet> snippetsOf(const std::filesystem::path& page)
{
    std::vector<Snippet> snippets;
    std::istringstream lines(readFile(page));
    std::optional<Snippet> open;
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        if (!line.starts_with("```")) {
            if (open)
                open->text += line + "\n";
            continue;
        }
        if (open) {
            snippets.push_back(std::move(*open));
            open.reset();
        } else {
            open = Snippet{page.filename().string() + ":" + std::to_string(number), line.substr(3), {}};
        }
    }
    EXPECT_FALSE(open) << page << ": a block that never closes";
    return snippets;
}

std::vector<Snippet> allSnippets()
{
    const std::filesystem::path source(PUMP_SOURCE_DIR);
    std::vector<std::filesystem::path> pages{source / "README.md"};
    for (const auto& entry : std::filesystem::directory_iterator(source / "docs"))
        if (entry.path().extension() == ".md")
            pages.push_back(entry.path());
    std::vector<Snippet> all;
    for (const auto& page : pages)
        for (Snippet& s : snippetsOf(page))
            all.push_back(std::move(s));
    return all;
}

// A scenario has stages; a twin's parameters are top-level keys of the
// twin file; anything else (a CI job, a Kubernetes object) is plain YAML.
std::string yamlProblem(const std::string& text, const std::string& where)
{
    YAML::Node node;
    try {
        node = YAML::Load(text);
    } catch (const YAML::Exception& e) {
        return e.what();
    }
    if (node.IsMap() && node["stages"]) {
        const auto scenario = pump::scenario::parseScenario(text, where);
        return scenario ? "" : scenario.error();
    }
    if (node.IsMap() && (node["start_time"] || node["stop_time"] || node["fault_rate"] || node["initial_state"])) {
        const auto twin = pump::twin::parseParameters(text, where);
        return twin ? "" : twin.error();
    }
    return "";
}

std::string shellProblem(const std::string& text)
{
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("pump-doc-snippet-" + std::to_string(::getpid()) + ".sh");
    {
        std::ofstream out(file, std::ios::binary);
        out << text;
    }
    const std::string command = "bash -n '" + file.string() + "' 2>&1";
    std::string output;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, n);
        if (::pclose(pipe) != 0 && output.empty())
            output = "bash -n failed";
    } else {
        output = "bash could not be run";
    }
    std::filesystem::remove(file);
    return output;
}

TEST(DocumentationSnippets, EveryYamlAndSettingsBlockParses)
{
    int checked = 0;
    for (const Snippet& s : allSnippets()) {
        SCOPED_TRACE(s.where);
        if (s.language == "yaml" || s.language == "yml") {
            EXPECT_EQ(yamlProblem(s.text, s.where), "") << s.text;
            ++checked;
        } else if (s.language == "ini") {
            const auto ini = pump::config::readIni(s.text, {"broker"});
            EXPECT_TRUE(ini.has_value()) << s.text;
            ++checked;
        }
    }
    EXPECT_GT(checked, 0) << "no YAML or settings block found: is the fence syntax still ```yaml?";
}

TEST(DocumentationSnippets, EveryShellBlockIsValidBash)
{
    for (const Snippet& s : allSnippets()) {
        if (s.language != "sh" && s.language != "bash" && s.language != "shell")
            continue;
        SCOPED_TRACE(s.where);
        EXPECT_EQ(shellProblem(s.text), "") << s.text;
    }
}

// The examples that --help and the guides point at.
TEST(DocumentationSnippets, TheExampleFilesAreOnesTheProgramTakes)
{
    const std::filesystem::path docs = std::filesystem::path(PUMP_SOURCE_DIR) / "docs";
    const auto scenario = pump::scenario::parseScenario(readFile(docs / "scenario.yaml"), "docs/scenario.yaml");
    EXPECT_TRUE(scenario) << scenario.error();
    const auto twin = pump::twin::parseParameters(readFile(docs / "twin.yaml"), "docs/twin.yaml");
    EXPECT_TRUE(twin) << twin.error();
}

} // namespace
