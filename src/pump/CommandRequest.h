#pragma once

#include "pump/Protocol.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pump::twin {

// A command as a twin reads it off its control topic.
struct CommandRequest
{
    enum class Kind : std::uint8_t { On, Off, Reset, Unknown, Invalid };
    Kind kind = Kind::Invalid;
    std::string text;                                  // the command's name as given (UTF-8); empty when unreadable
    std::optional<std::string> idJson;                 // the "id" member, as its JSON text, to echo
    std::string_view problem;                          // Invalid: why
    CommandPayload payload = CommandPayload::Readable; // how the payload stood the first checks
    std::size_t oversizedBytes = 0;                    // Invalid for its size: the payload's size, which the ack gives

    // The name an ack gives: a known command in lower case, any other as
    // given.
    std::string ackedName() const;
};

// Plain text ("on", "off", "reset", any letter case, not trimmed) or a JSON
// object {"command":"on","id":"c-17"}; a payload whose first non-blank byte
// is "{" is taken for JSON. A payload of more than kMaxCommandBytes is
// Invalid for its size, and nothing of it is read or kept.
CommandRequest parseCommandRequest(std::string_view payload);

} // namespace pump::twin
