#pragma once

#include "pump/Pump.h"
#include "pump/Reaction.h"
#include "pump/RetainedCommands.h"
#include "pump/StateMachine.h"
#include "pump/ValueWalks.h"

#include <string_view>

namespace pump {

// A pump as a twin on its session: says online and offline, obeys the
// commands of its control topic (a retained one once) and acks each, makes
// its records from its state machine and value walks, and times the back
// end's reaction to its faults. Held by the Pump, which runs the session;
// kept small, as a fleet holds thousands.
class TwinRole final : public PumpRole
{
public:
    TwinRole(const TwinSettings& settings, std::string_view deviceId, twin::Millis start);

    const twin::StateMachine& machine() const { return m_machine; }
    const Reaction& reaction() const { return m_reaction; }

    bool injectFault(Pump& pump, twin::FaultKind kind);
    twin::Outcome switchLocally(Pump& pump, twin::CommandRequest::Kind kind);
    void endReaction(Pump& pump);

    void sessionUp(Pump& pump) override;
    int commandQos() const override;
    void command(Pump& pump, const mqtt::Message& message) override;
    void report(Pump& pump) override;
    void stopping(Pump& pump) override;

private:
    void publishOnline(Pump& pump, std::string_view word);

    twin::StateMachine m_machine;
    twin::ValueWalks m_values;
    Reaction m_reaction;
    RetainedCommands m_retained;
};

} // namespace pump
