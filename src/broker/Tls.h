#pragma once

#include "base/Expected.h"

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
Expected<void, FileProblem> checkFiles(const TlsSettings& settings);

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

    bool failed() const
    {
        return verifyError != 0 || alert >= 0 || sslError != 0 || systemError != 0 || closed || unexplained;
    }
};

// Within its lifetime, the OpenSSL callbacks of this thread report to
// `trouble` (null: to nobody). Set around every libmosquitto call that may
// run a handshake: one thread drives a loop, and a callback only ever comes
// from inside such a call.
class Recorder
{
public:
    explicit Recorder(Trouble* trouble);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

private:
    Trouble* m_previous;
};

// Client contexts (SSL_CTX) shared by the sessions of one event loop: one
// per broker host and set of files, so that a fleet loads its CA bundle and
// key once instead of once per pump and attempt, and each connection costs
// only its own TLS state. A context is built again when one of its files
// changes on disk (a renewed certificate). Sessions hold their own
// reference through libmosquitto, so a replaced context lives on until its
// last connection closes.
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
