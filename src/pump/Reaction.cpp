/*
 * Times one fault as a start and offsets from it, judged only on request. recordHanded() opens the
 * timing, commandArrived() fills in offsets while it is open, and end() closes it. The offsets
 * outlast the end, so answer() and outcome() can read them until another fault resets them.
 */
#include "pump/Reaction.h"

#include <algorithm>

namespace pump {

std::uint32_t Reaction::since(Millis now) const
{
    // Capped below kNone, so a very late event never reads as "not yet".
    return std::uint32_t(std::clamp<Millis>(now - m_start, 0, Millis(kNone) - 1));
}

bool Reaction::recordHanded(bool inFault, Millis now)
{
    if (!inFault)
        return end(now);
    // Further records in fault must not move the start.
    if (open())
        return false;
    m_start = now;
    m_first.fill(kNone);
    m_end = kNone;
    return true;
}

bool Reaction::commandArrived(twin::CommandRequest::Kind kind, Millis now)
{
    const int i = CommandKinds::indexOf(kind);
    if (i < 0 || !open() || m_first[std::size_t(i)] != kNone)
        return false;
    m_first[std::size_t(i)] = since(now);
    return true;
}

bool Reaction::end(Millis now)
{
    if (!open())
        return false;
    m_end = since(now);
    return true;
}

std::optional<Reaction::Answer> Reaction::answer(CommandKinds kinds) const
{
    if (!any())
        return std::nullopt;
    std::optional<Answer> first;
    constexpr std::array<twin::CommandRequest::Kind, 3> kKinds{
        twin::CommandRequest::Kind::On, twin::CommandRequest::Kind::Off,
        twin::CommandRequest::Kind::Reset}; // as m_first holds them
    for (std::size_t i = 0; i < kKinds.size(); ++i) {
        const std::uint32_t at = m_first[i];
        // Strictly earlier: with off and reset both at 500, off stays.
        if (kinds.contains(kKinds[i]) && at != kNone && (!first || Millis(at) < first->after))
            first = Answer{kKinds[i], Millis(at)};
    }
    return first;
}

Reaction::Outcome Reaction::outcome(CommandKinds kinds, Millis within, Millis now) const
{
    if (!any())
        return Outcome::None;
    // Tested before the end: a reset awaited within 1000 that ends the fault at 800 is an answer.
    if (const auto a = answer(kinds); a && a->after <= within)
        return Outcome::Answered;
    if (m_end != kNone && Millis(m_end) <= within)
        return Outcome::Ended;
    // At exactly `within` an open fault is still pending.
    if (m_end != kNone || now - m_start > within)
        return Outcome::Missed;
    return Outcome::Pending;
}

} // namespace pump
