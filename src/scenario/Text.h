#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pump::scenario {

// Names in reports, tables and JUnit files come from a scenario file that
// anyone may have written: these make any bytes safe where they go.

// Valid UTF-8: each byte that does not start or continue a valid sequence
// (overlong forms and surrogates included) becomes U+FFFD.
std::string validUtf8(std::string_view text);

// A JSON string with its quotes, escaped as the status record escapes its
// texts (appendJsonString), of the text made valid UTF-8 first.
std::string jsonString(std::string_view text);

// Text for XML 1.0 content or a double-quoted attribute: the five special
// characters as entities, tab and line breaks as character references (an
// attribute would otherwise fold them into spaces), characters XML cannot
// carry at all (other controls, U+FFFE, U+FFFF) as U+FFFD.
std::string xmlText(std::string_view text);

// One line for a plain-text table: control characters (C0, C1, the line
// and paragraph separators), bidirectional controls and noncharacters
// shown as `?`.
std::string oneLine(std::string_view text);

// The columns a terminal gives the text: two for East Asian wide and full
// width characters and most emoji, one for the rest.
std::size_t displayWidth(std::string_view text);

} // namespace pump::scenario
