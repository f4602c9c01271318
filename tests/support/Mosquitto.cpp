/*
 * Runs a mosquitto broker and its command-line clients as child processes on loopback ports picked
 * at run time. The broker's constructor writes a password file and a configuration, then start()
 * polls the ports until they accept connections. Those polls show up in the broker's log too, so
 * start() records them in m_probes and connectionsAccepted() leaves them out of its count. A
 * Subscriber gathers the output of mosquitto_sub in one growing string, from which payloads()
 * picks the message lines.
 */
#include "support/Mosquitto.h"

#include <algorithm>
#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pump::test {

namespace {

using namespace std::chrono_literals;

// Port 0 lets the kernel choose a free port at bind(); localPort() then tells which one it was.
sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// Returns 0 on failure, which the callers that need a port treat as an error, since no bound
// socket has port 0.
std::uint16_t localPort(int socket)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

} // namespace

std::uint16_t freeLoopbackPort()
{
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    const bool bound = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const std::uint16_t port = bound ? localPort(probe) : 0;
    // Closing the probe gives the port back, so nothing reserves it for the caller; another
    // process can bind it first.
    if (probe >= 0)
        ::close(probe);
    if (port == 0)
        throw std::runtime_error("no free loopback port");
    return port;
}

int listenOnLoopback(std::uint16_t& port, const char* who)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address = loopback(0);
    // The order matters: localPort() can name the port only after bind() has chosen it. On success
    // the caller owns the descriptor and has to close it.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, SOMAXCONN) != 0 || (port = localPort(listener)) == 0) {
        if (listener >= 0)
            ::close(listener);
        throw std::runtime_error(std::string(who) + " cannot listen");
    }
    return listener;
}

bool canConnect(std::uint16_t port, std::uint16_t* from)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0)
        return false;
    const sockaddr_in address = loopback(port);
    bool ok = ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // A non-blocking connect() may still be under way, so it gets up to 200 ms to settle.
    if (!ok && errno == EINPROGRESS) {
        pollfd p{s, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        // A refused connection makes the socket ready too, so only SO_ERROR tells success from
        // failure.
        ok = ::poll(&p, 1, 200) == 1 && ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    // The local port has to be read before the socket is closed.
    if (ok && from)
        *from = localPort(s);
    ::close(s);
    return ok;
}

MosquittoBroker::MosquittoBroker(std::optional<TlsListener> tls) : m_tls(std::move(tls))
{
    const std::string passwd = m_dir.filePath("passwd");
    if (!Process::run({"mosquitto_passwd", "-b", "-c", passwd, user, password}).succeeded())
        throw std::runtime_error("mosquitto_passwd failed");
    // The port was free when probed; another test may take it before the
    // broker binds it, so a broker that dies at once gets another port.
    for (int attempt = 1;; ++attempt) {
        m_port = freeLoopbackPort();
        if (m_tls) {
            // The first probe has already released its port, so the kernel may offer the same one
            // again.
            do
                m_tlsPort = freeLoopbackPort();
            while (m_tlsPort == m_port);
        }
        // Each attempt has new ports and so needs a new configuration; the password file serves
        // them all.
        writeConfig(passwd);
        try {
            start();
            return;
        } catch (const std::runtime_error&) {
            // The third failure goes to the caller. The destructor does not run then, but start()
            // has already stopped its process.
            if (attempt == 3)
                throw;
        }
    }
}

MosquittoBroker::~MosquittoBroker()
{
    stop();
}

// Call this once the ports are chosen and before start(), which passes the file to mosquitto by
// name.
void MosquittoBroker::writeConfig(const std::string& passwd)
{
    std::string conf = "listener " + std::to_string(m_port) +
                       " 127.0.0.1\n"
                       "allow_anonymous false\n"
                       "password_file " +
                       passwd +
                       "\n"
                       "persistence false\n"
                       "max_connections -1\n"
                       // As root, mosquitto would switch to its own user, which
                       // cannot read this private directory.
                       "user root\n"
                       "log_dest file " +
                       logPath() +
                       "\n"
                       "log_type all\n"
                       "connection_messages true\n";
    // Listener options follow their listener line.
    if (m_tls)
        conf += "listener " + std::to_string(m_tlsPort) + " 127.0.0.1\n" + "certfile " + m_tls->certFile + "\n" +
                "keyfile " + m_tls->keyFile + "\n" + "cafile " + m_tls->caFile + "\n" + "require_certificate " +
                (m_tls->requireCertificate ? "true" : "false") + "\n";
    writeFile(m_dir.filePath("mosquitto.conf"), conf);
}

void MosquittoBroker::start()
{
    // Ends a broker that is still running, so that its ports are free for the new one.
    m_process.reset();
    try {
        const std::vector<std::string> command{"mosquitto", "-c", m_dir.filePath("mosquitto.conf")};
        m_process = std::make_unique<Process>(command, Process::Stream::null(), Process::Stream::null(),
                                              Process::Stream::toFile(m_dir.filePath("stderr.log")));
    } catch (const std::runtime_error&) {
        throw std::runtime_error("mosquitto did not start (is it installed?)");
    }
    // Records each successful probe by its two ports, the same pair that connectionsAccepted()
    // reads from a log line.
    const auto probe = [this](std::uint16_t port) {
        std::uint16_t from = 0;
        const bool up = canConnect(port, &from);
        if (up)
            m_probes.emplace_back(from, port);
        return up;
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        // A broker that has died ends the wait at once instead of after 10 seconds, and lets the
        // constructor try other ports soon.
        if (!m_process->running())
            break;
        // With TLS, both ports must answer in the same round. While only the plain one does, it is
        // probed again each round, and each of those probes gets its own entry.
        if (probe(m_port) && (!m_tls || probe(m_tlsPort)))
            return;
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(5ms);
    }
    // Leaves no half-started process behind; m_process is null when the exception goes out.
    stop();
    throw std::runtime_error("mosquitto does not listen");
}

// Asks with SIGTERM first and uses SIGKILL after 5 seconds. Calling it again does nothing. The
// directory with the configuration and passwords stays, so start() can follow.
void MosquittoBroker::stop()
{
    if (!m_process)
        return;
    m_process->terminate();
    if (!m_process->waitForExit(5s)) {
        m_process->kill();
        m_process->waitForExit(5s);
    }
    m_process.reset();
}

// Reads the whole log anew on each call and strikes out one recorded probe per matching line. With
// one probe from port 40001 and logged lines from 40001, 40001 and 40002, all on the probed port,
// the result is 2.
int MosquittoBroker::connectionsAccepted() const
{
    static const std::regex line(R"(New connection from [^ ]+:(\d+) on port (\d+))");
    // One logged line per probe is the probe's: a later connection may
    // come from the same local port again once the probe has gone.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> probes = m_probes;
    int count = 0;
    const std::string text = log();
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
        const std::pair<std::uint16_t, std::uint16_t> seen(std::uint16_t(std::stoul((*it)[1])),
                                                           std::uint16_t(std::stoul((*it)[2])));
        const auto probed = std::find(probes.begin(), probes.end(), seen);
        if (probed != probes.end())
            probes.erase(probed);
        else
            ++count;
    }
    return count;
}

std::string MosquittoBroker::log() const
{
    return readFile(logPath());
}

bool MosquittoBroker::publish(const std::string& topic, const std::string& payload, bool retain) const
{
    const std::string port = std::to_string(m_port);
    std::vector<std::string> command{"mosquitto_pub", "-h", "127.0.0.1", "-p", port, "-u", user, "-P", password};
    command.insert(command.end(), {"-t", topic});
    // With -s mosquitto_pub sends all of its standard input as one message; -n sends a message of
    // zero length.
    command.push_back(payload.empty() ? "-n" : "-s");
    if (retain)
        command.push_back("-r");
    return Process::run(command, payload, 10s).succeeded();
}

Subscriber::Subscriber(const MosquittoBroker& broker, const std::string& topic, const std::optional<TlsClient>& tls)
{
    // Line-buffered, or the debug lines that say the subscription is live
    // would sit in a pipe buffer.
    std::vector<std::string> command{"stdbuf",
                                     "-oL",
                                     "mosquitto_sub",
                                     "-h",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(tls ? broker.tlsPort() : broker.port()),
                                     "-u",
                                     MosquittoBroker::user,
                                     "-P",
                                     MosquittoBroker::password,
                                     "-t",
                                     topic,
                                     "-V",
                                     "mqttv311",
                                     "-d",
                                     "-v"};
    if (tls) {
        command.insert(command.end(), {"--cafile", tls->caFile});
        // Without a certificate the client only checks the broker's, against the CA file.
        if (!tls->certFile.empty())
            command.insert(command.end(), {"--cert", tls->certFile, "--key", tls->keyFile});
    }
    m_process = std::make_unique<Process>(command, Process::Stream::null(), Process::Stream::pipe());
    // -d prints "Client ... received SUBACK" once the subscription is live.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Returning before the SUBACK would let a test publish too early and miss its own message. The
    // wait gives up after 10 seconds without throwing.
    while (m_output.find("SUBACK") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        m_process->waitForOutput(20ms);
        serve();
    }
}

Subscriber::~Subscriber()
{
    m_process->terminate();
    if (!m_process->waitForExit(3s))
        m_process->kill();
    // After a SIGKILL this collects the exit status; if the process has ended already, it returns
    // at once.
    m_process->waitForExit(3s);
}

void Subscriber::serve()
{
    m_output += m_process->readOutput();
}

// Goes through all output since the start, so each call returns the earlier messages again along
// with the new ones.
std::vector<std::string> Subscriber::payloads()
{
    serve();
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < m_output.size()) {
        std::size_t end = m_output.find('\n', start);
        // A last line without a newline counts as well; start then lands one past the end, which
        // ends the loop.
        if (end == std::string::npos)
            end = m_output.size();
        const std::string line = m_output.substr(start, end - start);
        start = end + 1;
        // These prefixes mark what -d prints about the client itself; message lines start with
        // their topic.
        if (line.empty() || line.rfind("Client ", 0) == 0 || line.rfind("Subscribed (mid", 0) == 0)
            continue;
        out.push_back(line);
    }
    return out;
}

} // namespace pump::test
