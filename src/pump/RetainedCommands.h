#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pump {

// A twin's memory of its commands, so that a retained command is obeyed once
// per process. The broker hands its retained command again, flagged as
// retained, at every subscription; a device that obeyed it again after each
// reconnect would flap (a retained "on" undoing every later "off"). A
// command published retained while the pump listens reaches it without the
// flag, so any command handled may be the one the broker keeps: a retained
// delivery is skipped when its payload is the retained one of an earlier
// subscription or one of the last kRemembered different payloads handled.
// Payloads are kept as 64-bit digests, so the memory stays the same
// whatever comes.
class RetainedCommands
{
public:
    static constexpr std::size_t kRemembered = 4;

    // Whether the payload (delivered as retained when `retained`) was handled
    // before and is to be skipped; otherwise it counts as handled now.
    bool alreadyHandled(std::string_view payload, bool retained);

private:
    std::array<std::uint64_t, kRemembered> m_handled{}; // the newest first
    std::uint64_t m_retained = 0;                       // of the last subscription that delivered one
    std::uint8_t m_count = 0;
    bool m_anyRetained = false;
};

} // namespace pump
