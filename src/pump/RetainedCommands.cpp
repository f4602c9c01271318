#include "pump/RetainedCommands.h"

#include <algorithm>
#include <functional>

namespace pump {

bool RetainedCommands::alreadyHandled(std::string_view payload, bool retained)
{
    const std::uint64_t digest = std::hash<std::string_view>{}(payload);
    const auto begin = m_handled.begin();
    auto found = std::find(begin, begin + m_count, digest);
    const bool seen = found != begin + m_count;
    const bool skip = retained && ((m_anyRetained && digest == m_retained) || seen);
    if (retained) {
        m_retained = digest;
        m_anyRetained = true;
    }
    if (skip)
        return true;
    // The newest first; a repeat ("off", "off", ...) moves to the front and
    // takes no second place, so that plain commands are all remembered.
    if (!seen) {
        if (m_count < kRemembered)
            ++m_count;
        found = begin + m_count - 1;
        *found = digest;
    }
    std::rotate(begin, found, found + 1);
    return false;
}

} // namespace pump
