/*
 * Turns INI text into sections of key/value pairs, and looks single values up in the result. One
 * pass over the lines carries the current section along: entries of wanted sections are stored,
 * oddities such as unknown or repeated names become notes with their line numbers, and text that
 * cannot be read ends the pass with an error instead of a partial result.
 */
#include "config/Ini.h"

#include "base/Utf8.h"
#include "telemetry/NumberText.h"

#include <algorithm>

namespace pump::config {

namespace {

// The white space the simulator trims everywhere (ASCII and Unicode
// blanks); a value's own inner blanks stay.
std::string_view trimmedLine(std::string_view line)
{
    return trimBlanks(line);
}

} // namespace

// The pointer leads into this object, so it must not outlive it. Null means the section or key is
// absent; `key=` gives a pointer to an empty string.
const std::string* IniFile::value(std::string_view section, std::string_view key) const
{
    const auto found = sections.find(section);
    if (found == sections.end())
        return nullptr;
    const auto entry = found->second.find(std::string(key));
    return entry == found->second.end() ? nullptr : &entry->second;
}

Expected<IniFile, IniError> readIni(std::string_view text, std::initializer_list<std::string_view> wanted)
{
    if (text.find('\0') != std::string_view::npos || !isWellFormedUtf8(text))
        return fail(IniError{IniError::Kind::NotText});
    // Left in place, a byte order mark would hide a `[` at the start of the first line.
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);

    IniFile file;
    std::map<std::string, int> sectionLines; // where each section read was first
    std::string currentName;
    std::map<std::string, std::string>* current = nullptr;
    bool inSection = false;
    int number = 0;
    std::size_t start = 0;
    // `<=` also admits the empty rest after a final line end; the step past `end` then stops the
    // loop.
    while (start <= text.size()) {
        // LF, CR LF, and CR alone (old Mac editors) each end a line.
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = trimmedLine(text.substr(start, end - start));
        // CR LF counts as one line end, which keeps the reported numbers right: in "a\r\nb" the
        // next start is 3.
        start = end + (text.substr(end).starts_with("\r\n") ? 2 : 1);
        ++number;
        if (line.empty() || line.front() == ';' || line.front() == '#')
            continue;
        if (line.front() == '[') {
            if (line.back() != ']' || line.size() < 2)
                return fail(IniError{IniError::Kind::BadLine, number});
            const std::string name(trimmedLine(line.substr(1, line.size() - 2)));
            inSection = true;
            if (std::find(wanted.begin(), wanted.end(), name) == wanted.end()) {
                // Until the next header, lines here are skipped unchecked, even those without `=`.
                current = nullptr;
                file.notes.push_back({IniNote::Kind::UnknownSection, name, {}, number, 0});
                continue;
            }
            // A repeated section adds to the same map; its note points to the first header.
            if (const auto [first, added] = sectionLines.emplace(name, number); !added)
                file.notes.push_back({IniNote::Kind::RepeatedSection, name, {}, number, first->second});
            currentName = name;
            current = &file.sections[name];
            continue;
        }
        const std::size_t equals = line.find('=');
        const std::string_view key = equals == std::string_view::npos ? std::string_view()
                                                                      : trimmedLine(line.substr(0, equals));
        if (!current) {
            if (!inSection && !key.empty())
                file.notes.push_back({IniNote::Kind::KeyOutsideSection, std::string(key), {}, number, 0});
            continue;
        }
        if (key.empty())
            return fail(IniError{IniError::Kind::BadLine, number});
        std::string_view value = trimmedLine(line.substr(equals + 1));
        // One pair of quotes goes after trimming, so `" a "` keeps its blanks. The size check
        // spares a lone quote.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        int& keyLine = file.lines[currentName][std::string(key)];
        if (keyLine != 0)
            file.notes.push_back({IniNote::Kind::RepeatedKey, std::string(key), currentName, number, keyLine});
        keyLine = number;
        (*current)[std::string(key)] = std::string(value);
    }
    return file;
}

} // namespace pump::config
