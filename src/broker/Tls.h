#pragma once

#include "base/Expected.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pump::mqtt {

// TLS to the broker. The broker's certificate chain and host name are always
// verified; there is deliberately no way to turn that off.
struct TlsSettings
{
    bool enabled = false;
    // PEM files. Without a CA file the system's trusted CAs verify the
    // broker. A client certificate and its (unencrypted) key come together or
    // not at all.
    std::string caFile;
    std::string certFile;
    std::string keyFile;
};

namespace tls {

enum class FileRole : std::uint8_t { Ca, Certificate, Key };

struct FileProblem
{
    FileRole role;
    std::string reason; // without the file's name: the caller knows where it came from
};

// Whether OpenSSL can use the files the way a connect will: a CA file with
// at least one certificate, a certificate and an unencrypted key that belong
// together. Lets a bad file stop the program at start rather than at every
// connect. Nothing of a key's content ever shows in the reason.
//
// Start-up and every later reading of a file (a renewed one) read it the
// same way, so that no file can hold the program: opened without waiting
// (a FIFO has no writer to wait for), taken only when the opened file is a
// regular file, and at most kMaxFileBytes.
Expected<void, FileProblem> checkFiles(const TlsSettings& settings);

// More than any CA bundle, certificate chain or key needs.
constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;

// What one TLS handshake ran into, as OpenSSL reported it at the time:
// libmosquitto empties OpenSSL's error queue and frees the connection before
// its caller could look, so the callbacks of the shared context write it
// down while it happens.
struct Trouble
{
    long verifyError = 0;           // X509_V_OK (0) when the chain was not refused
    std::vector<std::string> names; // what the broker's certificate covers, on a name mismatch
    int alert = -1;                 // a fatal alert the broker sent
    unsigned long sslError = 0;     // the OpenSSL error of a handshake step that failed
    int systemError = 0;            // errno of a socket call that failed in the handshake
    bool closed = false;            // the connection ended in the handshake without a word
    bool unexplained = false;       // libmosquitto gave up on the handshake, OpenSSL said nothing
    // The broker asked for a client certificate in the handshake. With TLS
    // 1.3 it judges the certificate only after the client's handshake is
    // done, and its alert may be lost when it hangs up (a reset, a proxy):
    // a connection that then ends before the broker has said anything else
    // ended over the certificate.
    bool certificateRequested = false;
    bool sessionIssued = false; // the broker issued a session after the handshake: it took the certificate

    bool failed() const
    {
        return verifyError != 0 || alert >= 0 || sslError != 0 || systemError != 0 || closed || unexplained;
    }
    // Whether the connection's end before the CONNACK is the broker's word on
    // the client certificate (or on the lack of one).
    bool endsOverCertificate() const { return certificateRequested && !sessionIssued && verifyError == 0; }
};

// What one client keeps of its TLS session from one connection to the
// next, so that a reconnect resumes it (a TLS 1.3 ticket, or a TLS 1.2
// ticket or session id) instead of making a full handshake, and how its
// last handshake went.
//
// A resumed handshake checks no certificate, so a session is offered only
// to a connection on the context it was made with: once a CA, certificate
// or key file has changed on disk, the next connection makes a full
// handshake against the files as they are now. A broker that resumes
// nothing (no tickets, no session cache) gets full handshakes as before.
class Resumption
{
public:
    enum class Handshake : std::uint8_t { None, Full, Resumed };

    Resumption() = default;
    ~Resumption();
    Resumption(const Resumption&) = delete;
    Resumption& operator=(const Resumption&) = delete;

    // The handshake completed since the last call, or None.
    Handshake takeHandshake();
    // Offers nothing at the next handshake (one that failed may have
    // failed over the offered session).
    void forget();
    bool holdsSession() const { return m_session != nullptr; }

    // For the callbacks of the contexts (Tls.cpp). `session` is an
    // SSL_SESSION* whose reference passes to this object; `context` the
    // serial of the context it came from.
    void keep(void* session, std::uint64_t context);
    // The session for a connection on `context` (a borrowed SSL_SESSION*),
    // or null; a session of another context is dropped.
    void* offer(std::uint64_t context);
    void handshakeCompleted(bool resumed) { m_handshake = resumed ? Handshake::Resumed : Handshake::Full; }

private:
    void* m_session = nullptr;
    std::uint64_t m_context = 0;
    Handshake m_handshake = Handshake::None;
};

// Within its lifetime, the OpenSSL callbacks of this thread report to
// `trouble` (null: to nobody), and a handshake that starts takes its session
// from, and leaves its outcome and the broker's new session with,
// `resumption` (null: none). Set around every libmosquitto call that may run
// a handshake: one thread drives a loop, and a callback only ever comes
// from inside such a call.
class Recorder
{
public:
    explicit Recorder(Trouble* trouble, Resumption* resumption = nullptr);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

private:
    Trouble* m_previousTrouble;
    Resumption* m_previousResumption;
};

// Client contexts (SSL_CTX) shared by the sessions of one event loop: one
// per broker host and set of files, so that a fleet loads its CA bundle and
// key once instead of once per pump and attempt, and each connection costs
// only its own TLS state. A context is built again when one of its files
// changes on disk (a renewed certificate): its size or time of last change,
// looked at before every connect. Sessions hold their own reference through
// libmosquitto, so a replaced context lives on until its last connection
// closes; TLS sessions of a replaced context are not resumed (Resumption).
class ContextCache
{
public:
    ContextCache();
    ~ContextCache();
    ContextCache(const ContextCache&) = delete;
    ContextCache& operator=(const ContextCache&) = delete;

    // An SSL_CTX* owned by the cache, or why there is none. `host` is what
    // the broker's certificate must cover, and the name sent for SNI (none
    // for a numeric address).
    Expected<void*> context(const std::string& host, const TlsSettings& settings);

private:
    struct Entry;
    std::vector<std::unique_ptr<Entry>> m_entries;
};

// On a connection's SSL* (as libmosquitto's mosquitto_ssl_get() gives it).
bool handshakeDone(void* ssl);
bool handshakeWantsWrite(void* ssl);

// The words for a failed handshake, naming what the user can change.
std::string describe(const Trouble& trouble, const std::string& host, int port, const TlsSettings& settings);

} // namespace tls
} // namespace pump::mqtt
