#pragma once

#include "broker/Session.h"
#include "pump/Counters.h"
#include "pump/Protocol.h"
#include "pump/CommandRequest.h"
#include "pump/Reaction.h"
#include "pump/ReportGrid.h"
#include "pump/StateMachine.h"
#include "telemetry/StatusRecord.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pump {

// Pumps as twins: a running state that commands drive, values that follow
// it, an ack for every command, and online/offline on a retained topic.
struct TwinSettings
{
    twin::Parameters parameters;
    SimulationNumbers nominal; // the plain record's values, which the twin's follow
    std::uint64_t seed = 0;
};

class Pump;
class TwinRole;

// What sets a plain pump and a twin apart on the session that a Pump runs:
// what it does when the session comes up and when it stops cleanly, how it
// takes a command, and how it makes a record. A plain pump's role has no
// state of its own; a twin's holds the twin.
class PumpRole
{
public:
    // After "connected" is said, before the control topic is subscribed.
    virtual void sessionUp(Pump&) {}
    // The QoS of the control topic's subscription.
    virtual int commandQos() const { return 0; }
    virtual void command(Pump&, const mqtt::Message& message) = 0;
    // Builds one record and publishes it (Pump::publishRecord).
    virtual void report(Pump&) = 0;
    // A clean stop, while the session is up, before its DISCONNECT.
    virtual void stopping(Pump&) {}

protected:
    ~PumpRole() = default;
};

// Where a pump reports, and what it asks of its user. One sink serves all
// the pumps of a user; every call names the pump. Calls come from the event
// loop; a sink may call back into the pump, but must not destroy it from
// inside a call.
class PumpSink
{
public:
    // One console line, UTF-8: `head` then `tail`, given apart so that a
    // user who drops lines pays nothing for them.
    virtual void line(const Pump& pump, std::string_view head, std::string_view tail) = 0;
    // Every status the pump sets (also when the text stays the same):
    // connected, a command, the end of a session (asked for or not), a failed
    // connect. Not the start of a connect: its text is what came before.
    virtual void statusSet(const Pump&) {}
    // A record went out on the status topic.
    virtual void published(const Pump&, std::string_view) {}
    // A record of the report grid was handed to the connection `late` after
    // its point on the grid (not a record sent with Pump::report()).
    virtual void recordLate(const Pump&, std::chrono::milliseconds /*late*/) {}

    // The session came up; reporting starts after this call.
    virtual void connected(Pump&) {}
    // The connect ended without a session: after its error line, the end of
    // the session and the failed status.
    virtual void connectFailed(Pump&, const std::string&) {}
    // The session ended: after its line and its status.
    virtual void sessionEnded(Pump&, bool /*asked*/) {}
    // A further attempt of the connect is due; as SessionObserver::onAttemptDue.
    virtual bool attemptDue(Pump&) { return true; }
    // The wait started with Pump::waitThenAsk() is over.
    virtual void waitOver(Pump&) {}
    // A twin's Pump::reaction() changed: the timing of a fault began with
    // its first record, the first command of a kind arrived during it, or
    // the fault ended.
    virtual void faultReaction(Pump&) {}
    // A twin handled a command from its control topic: what was read and
    // what came of it (the ack's content). After the ack went out, or
    // failed to.
    virtual void twinCommand(const Pump&, const twin::CommandRequest&, const twin::Outcome&) {}

    // Asked when the session comes up: the report period of this session.
    virtual std::chrono::milliseconds reportPeriod(const Pump&) = 0;
    // Asked for every plain record: the form's four values and the draws.
    virtual SimulationNumbers simulationNumbers(const Pump&) = 0;
    virtual RecordDraws draws(const Pump&) = 0;

protected:
    ~PumpSink() = default;
};

// What the pumps of one user share: their sessions' loop (whose now() times
// the reports and a twin's transitions), where they report, what they count
// into, the twin's settings, and the buffers a record is built in. Must
// outlive the pumps.
struct PumpHost
{
    PumpHost(mqtt::SessionLoop& sessions, PumpSink& sink, Counters& counters, const TwinSettings* twin = nullptr)
        : sessions(sessions), sink(sink), counters(counters), twin(twin)
    {}

    std::chrono::milliseconds now() const { return sessions.loop().now(); }

    mqtt::SessionLoop& sessions;
    PumpSink& sink;
    Counters& counters;
    const TwinSettings* twin; // twins when set

    // The per-record path: the timestamp's text is made once a second for
    // every pump, and each record is built in the one buffer.
    TimestampText timestamp;
    std::string idJson;
    std::string record;
};

// One simulated device on one MQTT session: what it does when the session
// comes up, fails or ends, when a command arrives and when a record is due.
// The window, headless mode and the fleet play it; only the fleet
// reconnects by itself, around it.
class Pump : private mqtt::SessionObserver
{
public:
    // `settings` and `bindAddress` must outlive the pump (a fleet shares
    // them); nothing for the system's choice of local address. `slot` is the
    // user's own number for the pump, handed back by slot(): a fleet keeps
    // what it knows of each pump under it.
    Pump(PumpHost& host, const mqtt::ConnectSettings& settings, std::string_view deviceId,
         const std::string* bindAddress = nullptr, std::uint32_t slot = 0);
    ~Pump();
    Pump(const Pump&) = delete;
    Pump& operator=(const Pump&) = delete;

    // Starts a connect, or lets the held-back attempt of the one under way
    // open its connection; nothing when the session is up.
    void connect();
    // A connect that cannot start (`error` says why): told and counted like
    // one that failed.
    void fail(std::string_view error);
    // Ends the session in every state (onSessionEnded follows at once).
    void disconnect();
    // Drops a session that is up as a network would: no DISCONNECT, so the
    // broker publishes the will (a twin's "offline"); the end is told as a
    // lost session. Otherwise as disconnect().
    void abandon();
    bool isConnected() const { return m_session.state() == mqtt::State::Connected; }
    // A clean stop: a twin says it goes offline, then a session that is up
    // or connecting is ended; nothing is said for one that is not.
    void stop();
    // Waits `delay`, then PumpSink::waitOver(); a fleet's backoff.
    void waitThenAsk(std::chrono::milliseconds delay);
    // Builds one record and publishes it on the status topic now, as a tick
    // does. Throws mqtt::Error, with nothing sent, said or counted, when the
    // session cannot publish it.
    void report();

    std::string_view deviceId() const;
    std::uint32_t slot() const { return m_slot; }
    SessionStatus sessionStatus() const { return m_status; }
    ShownCommand lastCommand() const { return m_command; }
    // When records are due; active while the session reports.
    const ReportGrid& reportGrid() const { return m_grid; }
    // A twin's state machine; nothing for a plain pump.
    const twin::StateMachine* twinState() const;

    // A twin that is running goes into a fault of `kind` now, as if it had
    // drawn it (twin::StateMachine::inject); false, with nothing changed, for a
    // plain pump or a twin that is not running.
    bool injectFault(twin::FaultKind kind);
    // A person at a twin switches it on or off: applied as the command of
    // that kind would be, but nothing is acked, counted or said, and the
    // back end learns of it only from the records. Nothing for a plain pump.
    std::optional<twin::Outcome> switchLocally(twin::CommandRequest::Kind kind);
    // The back end's reaction to the twin's last fault, from its first
    // record in fault on the loop's clock; nothing timed for a plain pump.
    const Reaction& reaction() const;
    // The fault being timed counts as ended now, unanswered unless an
    // answer came already: the run is over, or the fault was cleared by
    // hand. Nothing when no fault is being timed.
    void endReaction();

private:
    friend class PlainRole;
    friend class TwinRole;

    PumpRole& role();

    void onSessionConnected() override;
    void onConnectFailed(const std::string& error) override;
    void onSessionEnded(bool asked) override;
    bool onAttemptDue() override;
    void onTlsHandshake(bool resumed) override;
    void onSubscribed(const std::string& filter, bool granted) override;
    void onMessage(const mqtt::Message& message) override;

    void say(std::string_view head, std::string_view tail = {}) const;
    void setStatus(SessionStatus status, ShownCommand command);
    void onTimer();
    void armReportTimer();
    void stopReporting();
    void publishRecord(std::string_view payload);
    std::string controlTopic() const;

    PumpHost& m_host;
    mqtt::Session m_session;
    std::unique_ptr<loop::EventLoop::Timer> m_timer; // the report grid while up, the backoff's wait otherwise
    std::unique_ptr<TwinRole> m_twin;                // only for twins
    const std::string m_statusTopic;
    ReportGrid m_grid;
    SessionStatus m_status = SessionStatus::Idle;
    ShownCommand m_command = ShownCommand::None;
    bool m_up = false;          // counted in Counters::connected
    bool m_endedBefore = false; // a session or a failed connect came before
    const std::uint32_t m_slot;
};

} // namespace pump
