// A small back end for trying scenarios on: it watches every pump's status
// records and answers a pump's first record in "fault" with "off" on the
// pump's control topic after --delay, then sends "reset" --reset-after
// later. Once the pump reports a state other than fault again, its next
// fault is answered the same way. --silent watches and never answers.
//
//   pump-example-backend --host 127.0.0.1 --port 1883 --delay 1.5s --reset-after 5s
//
// The broker account comes from the environment, as the simulator's does:
// PUMP_SIMULATOR_BROKER_USER (or --username) and
// PUMP_SIMULATOR_BROKER_PASSWORD; a password is never taken as an argument,
// where other users of the machine could read it. --cafile FILE turns TLS on.
//
// One thread: libmosquitto's mosquitto_loop() waits for the network at most
// until the next answer is due. SIGINT or SIGTERM disconnect and exit 0.

#include <mosquitto.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_stop = 0;

void onSignal(int)
{
    g_stop = 1;
}

struct Options
{
    std::string host = "127.0.0.1";
    int port = 1883;
    std::chrono::milliseconds delay{1500};
    std::chrono::milliseconds resetAfter{5000};
    bool silent = false;
    std::string username;
    std::string cafile;
};

// What is planned for one pump that reported a fault.
struct Pending
{
    std::optional<Clock::time_point> offAt;   // when "off" is due; empty once sent
    std::optional<Clock::time_point> resetAt; // when "reset" is due; empty once sent
};

struct Backend
{
    Options options;
    std::map<std::string, Pending> pumps; // device id -> answers under way, until it leaves fault
    bool connected = false;
};

// 250ms, 1.5s, 5m, 1h or a plain number of seconds.
std::optional<std::chrono::milliseconds> parseDuration(const char* text)
{
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || value < 0)
        return std::nullopt;
    const std::string unit(end);
    const double factor = unit.empty() || unit == "s" ? 1000
                          : unit == "ms"              ? 1
                          : unit == "m"               ? 60000
                          : unit == "h"               ? 3600000
                                                      : 0;
    if (factor == 0)
        return std::nullopt;
    return std::chrono::milliseconds(static_cast<long long>(value * factor + 0.5));
}

void send(mosquitto* client, const std::string& deviceId, const char* command)
{
    const std::string topic = "pump/control/" + deviceId;
    const int rc = mosquitto_publish(client, nullptr, topic.c_str(), int(std::strlen(command)), command, 1, false);
    std::printf("%s %s -> %s\n", rc == MOSQ_ERR_SUCCESS ? "sent" : "could not send", command, topic.c_str());
    std::fflush(stdout);
}

void onConnect(mosquitto* client, void* self, int rc)
{
    auto& backend = *static_cast<Backend*>(self);
    if (rc != 0) {
        std::printf("connect refused: %s\n", mosquitto_connack_string(rc));
        std::fflush(stdout);
        return;
    }
    backend.connected = true;
    mosquitto_subscribe(client, nullptr, "pump/status/+", 0);
}

void onSubscribe(mosquitto*, void*, int, int, const int*)
{
    std::printf("listening on pump/status/+\n");
    std::fflush(stdout);
}

void onDisconnect(mosquitto*, void* self, int)
{
    static_cast<Backend*>(self)->connected = false;
}

void onMessage(mosquitto*, void* self, const mosquitto_message* message)
{
    auto& backend = *static_cast<Backend*>(self);
    const std::string topic = message->topic;
    const std::string deviceId = topic.substr(std::strlen("pump/status/"));
    const std::string record(static_cast<const char*>(message->payload), std::size_t(message->payloadlen));
    // The twin's records are compact JSON with "state" after "location".
    const bool fault = record.find("\"state\":\"fault\"") != std::string::npos;
    const auto known = backend.pumps.find(deviceId);
    if (!fault) {
        // Out of fault: the next fault gets its own answers.
        if (known != backend.pumps.end() && !known->second.offAt && !known->second.resetAt)
            backend.pumps.erase(known);
        return;
    }
    if (known != backend.pumps.end())
        return; // answered already, or the answer is on its way
    std::printf("fault on %s%s\n", deviceId.c_str(), backend.options.silent ? " (silent: no answer)" : "");
    std::fflush(stdout);
    Pending& pending = backend.pumps[deviceId];
    if (!backend.options.silent) {
        pending.offAt = Clock::now() + backend.options.delay;
        pending.resetAt = *pending.offAt + backend.options.resetAfter;
    }
}

// Sends what is due; gives how long until the next answer is (at most 1 s,
// so that a signal is seen soon).
std::chrono::milliseconds sendDue(mosquitto* client, Backend& backend)
{
    const Clock::time_point now = Clock::now();
    Clock::time_point next = now + std::chrono::seconds(1);
    for (auto& [deviceId, pending] : backend.pumps) {
        if (pending.offAt && *pending.offAt <= now) {
            send(client, deviceId, "off");
            pending.offAt.reset();
        }
        if (!pending.offAt && pending.resetAt && *pending.resetAt <= now) {
            send(client, deviceId, "reset");
            pending.resetAt.reset();
        }
        for (const auto& due : {pending.offAt, pending.resetAt})
            if (due && *due < next)
                next = *due;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(next - now) + std::chrono::milliseconds(1);
}

// What the options are, with the defaults an Options holds.
std::string usageText()
{
    const Options defaults;
    const auto seconds = [](std::chrono::milliseconds d) {
        char text[32];
        std::snprintf(text, sizeof text, "%gs", double(d.count()) / 1000.0);
        return std::string(text);
    };
    return "usage: pump-example-backend [--host H] [--port P] [--delay D] [--reset-after D] [--silent]\n"
           "                            [--username U] [--cafile FILE]\n"
           "  --host H          the broker's host (default " +
           defaults.host +
           ")\n"
           "  --port P          the broker's port, 1 to 65535 (default " +
           std::to_string(defaults.port) +
           ")\n"
           "  --delay D         answer a pump's first fault record with off after D (default " +
           seconds(defaults.delay) +
           ")\n"
           "  --reset-after D   then send reset D later (default " +
           seconds(defaults.resetAfter) +
           ")\n"
           "  --silent          watch the records and never answer\n"
           "  --username U      the broker user (default: PUMP_SIMULATOR_BROKER_USER, else anonymous)\n"
           "  --cafile FILE     connect over TLS, verifying the broker against the CA file\n"
           "  --help            show this and exit\n"
           "D is a duration: 250ms, 1.5s, 5m, 1h or a number of seconds.\n"
           "The password, if any, comes from PUMP_SIMULATOR_BROKER_PASSWORD.\n";
}

int usage(const char* why)
{
    if (why)
        std::fprintf(stderr, "pump-example-backend: %s\n", why);
    std::fputs(usageText().c_str(), stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    Backend backend;
    Options& o = backend.options;
    if (const char* user = std::getenv("PUMP_SIMULATOR_BROKER_USER"))
        o.username = user;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        const auto duration = [&](std::chrono::milliseconds& into) {
            const auto parsed = value ? parseDuration(value) : std::nullopt;
            if (parsed)
                into = *parsed, ++i;
            return parsed.has_value();
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(usageText().c_str(), stdout);
            return 0;
        }
        if (arg == "--silent")
            o.silent = true;
        else if (arg == "--host" && value)
            o.host = value, ++i;
        else if (arg == "--port" && value)
            o.port = std::atoi(value), ++i;
        else if (arg == "--username" && value)
            o.username = value, ++i;
        else if (arg == "--cafile" && value)
            o.cafile = value, ++i;
        else if (arg == "--delay" ? !duration(o.delay) : arg == "--reset-after" ? !duration(o.resetAfter) : true)
            return usage(("bad option or value: " + arg).c_str());
    }
    if (o.port < 1 || o.port > 65535)
        return usage("--port must be from 1 to 65535");

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    mosquitto_lib_init();
    const std::string clientId = "pump-example-backend-" +
                                 std::to_string(std::chrono::system_clock::now().time_since_epoch().count() %
                                                1000000007);
    mosquitto* client = mosquitto_new(clientId.c_str(), true, &backend);
    if (!client) {
        std::fprintf(stderr, "pump-example-backend: cannot create a client\n");
        return 1;
    }
    mosquitto_connect_callback_set(client, onConnect);
    mosquitto_subscribe_callback_set(client, onSubscribe);
    mosquitto_disconnect_callback_set(client, onDisconnect);
    mosquitto_message_callback_set(client, onMessage);
    if (!o.username.empty())
        mosquitto_username_pw_set(client, o.username.c_str(), std::getenv("PUMP_SIMULATOR_BROKER_PASSWORD"));
    if (!o.cafile.empty() && mosquitto_tls_set(client, o.cafile.c_str(), nullptr, nullptr, nullptr, nullptr) != 0) {
        std::fprintf(stderr, "pump-example-backend: cannot use the CA file %s\n", o.cafile.c_str());
        return 2;
    }
    if (mosquitto_connect(client, o.host.c_str(), o.port, 20) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "pump-example-backend: cannot connect to %s:%d\n", o.host.c_str(), o.port);
        return 1;
    }

    while (!g_stop) {
        const auto wait = sendDue(client, backend);
        const int rc = mosquitto_loop(client, int(wait.count()), 1);
        if (rc != MOSQ_ERR_SUCCESS && !g_stop) {
            // The broker went away: try again each second until it is back.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            mosquitto_reconnect(client);
        }
    }
    mosquitto_disconnect(client);
    mosquitto_loop(client, 100, 1);
    mosquitto_destroy(client);
    mosquitto_lib_cleanup();
    return 0;
}
