#pragma once

#include "base/Expected.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

// The settings file: INI, read by this program so that a value comes out
// exactly as written (a password may hold any character). The rules:
// - `[section]` starts a section; a line that starts with '[' but does not
//   end with ']' is an error wherever it is, since it could hide where a
//   section begins;
// - lines whose first non-blank character is ';' or '#' are comments, and so
//   are empty lines;
// - in a section, `key=value` gives the value after the first '=', without
//   the blanks around it, with no escapes and no comments after it (';',
//   ',', '#' and '\' are part of the value); a value wholly enclosed in
//   double quotes loses those two quotes;
// - keys and section names are case-sensitive; a later line for the same key
//   wins, and a section given twice is one section;
// - the text must be UTF-8 without NUL bytes; a byte-order mark at the start
//   is skipped; lines may end in LF, CR LF or CR alone.
// Lines before the first section are skipped; a line without '=', or with
// nothing before it, is an error in the sections that are read. What is
// skipped or overridden is noted, with its line, for the reader to warn of.
namespace pump::config {

// Something in the file that is read differently from how it may look: a
// key before any section, a section that is not read, and a section or key
// given again. Lines count from 1.
struct IniNote
{
    enum class Kind : std::uint8_t { KeyOutsideSection, UnknownSection, RepeatedSection, RepeatedKey } kind;
    std::string name;    // the key or the section
    std::string section; // RepeatedKey: the key's section
    int line = 0;
    int firstLine = 0; // RepeatedSection, RepeatedKey: where it was first
};

struct IniFile
{
    // section -> key -> value
    std::map<std::string, std::map<std::string, std::string>, std::less<>> sections;
    // section -> key -> the line of the value kept
    std::map<std::string, std::map<std::string, int>, std::less<>> lines;
    std::vector<IniNote> notes; // in the order of their lines

    // The value of `key` in `section`, or nothing.
    const std::string* value(std::string_view section, std::string_view key) const;
};

struct IniError
{
    enum class Kind : std::uint8_t { NotText, BadLine } kind;
    int line = 0; // 1-based, for BadLine
};

// Reads the sections named in `wanted` (lines of other sections are skipped
// unread, but their headers are checked).
Expected<IniFile, IniError> readIni(std::string_view text, std::initializer_list<std::string_view> wanted);

} // namespace pump::config
