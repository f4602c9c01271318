#include "broker/Tls.h"

#include "base/Platform.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

namespace pump::mqtt::tls {

namespace {

thread_local Trouble* t_trouble = nullptr;
thread_local Resumption* t_resumption = nullptr;

// TLS 1.3 names this alert; OpenSSL 1.1 has no constant for it.
constexpr int kAlertCertificateRequired = 116;

std::string quoted(const std::string& text)
{
    return '"' + text + '"';
}

const char* roleName(FileRole role)
{
    switch (role) {
    case FileRole::Ca:
        return "CA file";
    case FileRole::Certificate:
        return "client certificate file";
    case FileRole::Key:
        return "client key file";
    }
    return "file";
}

const std::string& roleFile(FileRole role, const TlsSettings& settings)
{
    switch (role) {
    case FileRole::Ca:
        return settings.caFile;
    case FileRole::Certificate:
        return settings.certFile;
    case FileRole::Key:
        return settings.keyFile;
    }
    return settings.caFile;
}

bool isNumericAddress(const std::string& host)
{
    ASN1_OCTET_STRING* address = a2i_IPADDRESS(host.c_str());
    if (!address)
        return false;
    ASN1_OCTET_STRING_free(address);
    return true;
}

// The first error OpenSSL queued, in plain words where the usual ones
// have plainer ones; the queue is left empty for the next caller.
std::string takeError()
{
    const unsigned long code = ERR_peek_error();
    ERR_clear_error();
    if (code == 0)
        return "OpenSSL gave no reason";
    const int lib = ERR_GET_LIB(code);
    const int reason = ERR_GET_REASON(code);
    if (lib == ERR_LIB_SYS)
        return std::strerror(reason);
    if (lib == ERR_LIB_PEM && reason == PEM_R_NO_START_LINE)
        return "it holds no PEM data";
    if (lib == ERR_LIB_X509 && reason == X509_R_NO_CERTIFICATE_OR_CRL_FOUND)
        return "it holds no certificate";
    const char* text = ERR_reason_error_string(code);
    return text ? text : "OpenSSL error " + std::to_string(code);
}

// OpenSSL's default would ask for the password on the terminal, which
// blocks the event loop, or a service for good.
int refusePassword(char*, int, int, void* asked)
{
    if (asked)
        *static_cast<bool*>(asked) = true;
    return 0;
}

// What a connection needs to know of its context, kept with the context: a
// connection may outlive the cache entry that made it.
struct ContextData
{
    std::string host;     // the SNI host name
    std::uint64_t serial; // which build of the files the context is
};

void freeContextData(void*, void* data, CRYPTO_EX_DATA*, int, long, void*)
{
    delete static_cast<ContextData*>(data);
}

int contextDataIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeContextData);
    return index;
}

const ContextData* contextData(const SSL* ssl)
{
    return static_cast<const ContextData*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), contextDataIndex()));
}

// The Resumption of the client a connection belongs to; it outlives the
// connection (a Session destroys its libmosquitto client first).
int resumptionIndex()
{
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

Resumption* resumptionOf(const SSL* ssl)
{
    return static_cast<Resumption*>(SSL_get_ex_data(ssl, resumptionIndex()));
}

std::atomic<std::uint64_t> g_contextSerial{0};

// OpenSSL's word for a session that the broker issued: kept by the client
// whose connection it came on (one reference passes to it).
int newSession(SSL* ssl, SSL_SESSION* session)
{
    if (t_trouble)
        t_trouble->sessionIssued = true;
    Resumption* resumption = resumptionOf(ssl);
    const ContextData* data = contextData(ssl);
    if (!resumption || !data || !SSL_SESSION_is_resumable(session))
        return 0;
    resumption->keep(session, data->serial);
    return 1;
}

std::string addressText(const ASN1_OCTET_STRING* address)
{
    const unsigned char* bytes = ASN1_STRING_get0_data(address);
    const int length = ASN1_STRING_length(address);
    char buffer[64] = {};
    if (length == 4) {
        std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    } else if (length == 16) {
        int used = 0;
        for (int i = 0; i < 16; i += 2)
            used += std::snprintf(buffer + used, sizeof buffer - size_t(used), i ? ":%x" : "%x",
                                  unsigned(bytes[i]) << 8 | bytes[i + 1]);
    } else {
        return "an address of " + std::to_string(length) + " bytes";
    }
    return buffer;
}

// What a certificate was issued for: its subject alternative names, or its
// common name when it has none (which is how OpenSSL checks it too).
std::vector<std::string> coveredNames(X509* certificate)
{
    std::vector<std::string> names;
    if (!certificate)
        return names;
    auto* general = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (general) {
        for (int i = 0; i < sk_GENERAL_NAME_num(general); ++i) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(general, i);
            if (name->type == GEN_DNS) {
                const ASN1_IA5STRING* dns = name->d.dNSName;
                names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                   size_t(ASN1_STRING_length(dns)));
            } else if (name->type == GEN_IPADD) {
                names.push_back(addressText(name->d.iPAddress));
            }
        }
        GENERAL_NAMES_free(general);
    }
    if (names.empty()) {
        char common[256] = {};
        if (X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, common, sizeof common) > 0)
            names.emplace_back(common);
    }
    return names;
}

int verifyCallback(int ok, X509_STORE_CTX* store)
{
    if (!ok && t_trouble && t_trouble->verifyError == 0) {
        const int error = X509_STORE_CTX_get_error(store);
        t_trouble->verifyError = error;
        if (error == X509_V_ERR_HOSTNAME_MISMATCH || error == X509_V_ERR_IP_ADDRESS_MISMATCH)
            t_trouble->names = coveredNames(X509_STORE_CTX_get0_cert(store));
    }
    return ok;
}

void infoCallback(const SSL* ssl, int where, int ret)
{
    const int savedErrno = errno;
    if (where & SSL_CB_HANDSHAKE_START) {
        // This runs before the ClientHello is built, the one moment between
        // libmosquitto's SSL_new() and its SSL_connect() at which the
        // connection can still be set up; OpenSSL hands callbacks a const
        // SSL* although the connection is the caller's to change.
        SSL* connection = const_cast<SSL*>(ssl);
        const ContextData* data = contextData(ssl);
        if (!data)
            return;
        // libmosquitto sends the address it was given as the server name;
        // the broker should see the configured host name instead (an
        // address is no server name at all).
        const char* name = data->host.empty() || isNumericAddress(data->host) ? nullptr : data->host.c_str();
        SSL_set_tlsext_host_name(connection, name);
        // The client's last session, on the first handshake of a connection
        // only (libmosquitto sets none of its own).
        if (t_resumption && !resumptionOf(ssl) && !SSL_get_session(ssl) &&
            SSL_set_ex_data(connection, resumptionIndex(), t_resumption) == 1) {
            if (void* session = t_resumption->offer(data->serial))
                SSL_set_session(connection, static_cast<SSL_SESSION*>(session));
        }
        return;
    }
    if (where & SSL_CB_HANDSHAKE_DONE) {
        if (Resumption* resumption = resumptionOf(ssl))
            resumption->handshakeCompleted(SSL_session_reused(ssl) == 1);
        return;
    }
    if (!t_trouble)
        return;
    if ((where & SSL_CB_LOOP) && SSL_get_state(ssl) == TLS_ST_CR_CERT_REQ) {
        t_trouble->certificateRequested = true;
        return;
    }
    if ((where & SSL_CB_ALERT) && (where & SSL_CB_READ)) {
        if ((ret >> 8) == SSL3_AL_FATAL && t_trouble->alert < 0)
            t_trouble->alert = ret & 0xFF;
        return;
    }
    if ((where & SSL_CB_EXIT) && (where & SSL_ST_CONNECT) && ret <= 0) {
        switch (SSL_get_error(ssl, ret)) {
        case SSL_ERROR_SSL:
            if (t_trouble->sslError == 0)
                t_trouble->sslError = ERR_peek_error();
            break;
        case SSL_ERROR_SYSCALL: {
            const unsigned long code = ERR_peek_error();
            const int error = code && ERR_GET_LIB(code) == ERR_LIB_SYS ? ERR_GET_REASON(code) : savedErrno;
            if (error)
                t_trouble->systemError = error;
            else
                t_trouble->closed = true;
            break;
        }
        case SSL_ERROR_ZERO_RETURN:
            t_trouble->closed = true;
            break;
        default:
            break; // waiting for the socket: no trouble
        }
    }
}

// The whole of a file, read so that nothing can hold the caller: only a
// regular file is taken (a FIFO, a device or a socket is refused without
// reading from it), and only up to kMaxFileBytes. The reason names no path:
// the caller knows it.
Expected<std::string> readFile(const std::string& utf8Path)
{
    Expected<platform::StartupFile> read = platform::readStartupFile(utf8Path, kMaxFileBytes,
                                                                     std::chrono::milliseconds::zero(),
                                                                     platform::FileKinds::Regular);
    if (!read)
        return fail(read.error());
    if (read->tooLarge)
        return fail("it is larger than " + std::to_string(kMaxFileBytes / (1024 * 1024)) +
                    " MiB, more than any CA bundle, certificate or key needs");
    return std::move(read->content);
}

// A memory BIO over `data`, which must outlive it.
struct Reader
{
    explicit Reader(const std::string& data) : bio(BIO_new_mem_buf(data.data(), int(data.size()))) {}
    ~Reader() { BIO_free(bio); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    BIO* bio;
};

// The key's bytes leave no copy behind in freed memory.
struct Wiped
{
    std::string data;
    ~Wiped() { OPENSSL_cleanse(data.data(), data.size()); }
};

// As SSL_CTX_load_verify_locations() takes a PEM bundle: every certificate
// and CRL in it goes into the context's store. Nothing, or why not.
std::optional<std::string> loadCas(SSL_CTX* ctx, const std::string& pem)
{
    Reader reader(pem);
    // No password callback that could ask: an encrypted key in a bundle is
    // skipped, not prompted for.
    STACK_OF(X509_INFO)* infos = reader.bio
                                     ? PEM_X509_INFO_read_bio(reader.bio, nullptr, nullptr, const_cast<char*>(""))
                                     : nullptr;
    if (!infos)
        return takeError();
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int count = 0;
    bool ok = true;
    for (int i = 0; ok && i < sk_X509_INFO_num(infos); ++i) {
        const X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509) {
            ok = X509_STORE_add_cert(store, info->x509) == 1;
            ++count;
        }
        if (ok && info->crl) {
            ok = X509_STORE_add_crl(store, info->crl) == 1;
            ++count;
        }
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    if (!ok)
        return takeError();
    if (count == 0) {
        ERR_clear_error();
        return std::string("it holds no certificate");
    }
    return std::nullopt;
}

// As SSL_CTX_use_certificate_chain_file() takes a PEM file: the first
// certificate is the client's, the ones after it its chain.
bool useCertificateChain(SSL_CTX* ctx, const std::string& pem)
{
    Reader reader(pem);
    if (!reader.bio)
        return false;
    X509* certificate = PEM_read_bio_X509_AUX(reader.bio, nullptr, nullptr, const_cast<char*>(""));
    if (!certificate)
        return false;
    const bool used = SSL_CTX_use_certificate(ctx, certificate) == 1 && ERR_peek_error() == 0;
    X509_free(certificate);
    if (!used || SSL_CTX_clear_chain_certs(ctx) != 1)
        return false;
    while (X509* ca = PEM_read_bio_X509(reader.bio, nullptr, nullptr, const_cast<char*>(""))) {
        if (SSL_CTX_add0_chain_cert(ctx, ca) != 1) {
            X509_free(ca);
            return false;
        }
    }
    // The end of the file shows as a missing start line.
    const unsigned long last = ERR_peek_last_error();
    if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return true;
    }
    return false;
}

using Built = Expected<SSL_CTX*, FileProblem>;

// One client context for `settings`; with `host`, one that verifies it and
// keeps the broker's sessions for its connections.
Built build(const TlsSettings& settings, const std::string* host)
{
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        return pump::fail(FileProblem{FileRole::Ca, "cannot create a TLS context: " + takeError()});
    const auto fail = [&](FileRole role, std::string reason) -> Built {
        SSL_CTX_free(ctx);
        return pump::fail(FileProblem{role, std::move(reason)});
    };
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
#ifdef SSL_OP_IGNORE_UNEXPECTED_EOF
    // A connection that ends without TLS's close_notify (a broker reset, a
    // proxy or the network closing it) is a connection lost like any other:
    // MQTT delimits its own packets, so nothing cut short passes as whole.
    // OpenSSL 3 would take it for a fatal error instead, and a fatal error
    // bars the connection's session from being resumed: a pump that wrote a
    // record into a reset connection would miss the reset and read the end
    // of the stream, and pay a full handshake to come back.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
#endif
    // A fleet holds thousands of idle connections.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);

    if (settings.caFile.empty()) {
        if (SSL_CTX_set_default_verify_paths(ctx) != 1)
            return fail(FileRole::Ca, "cannot load the system's trusted CAs: " + takeError());
    } else {
        const Expected<std::string> pem = readFile(settings.caFile);
        if (!pem)
            return fail(FileRole::Ca, pem.error());
        if (const std::optional<std::string> problem = loadCas(ctx, *pem))
            return fail(FileRole::Ca, *problem + " (a PEM bundle of CA certificates is needed)");
    }

    if (!settings.certFile.empty() || !settings.keyFile.empty()) {
        if (settings.certFile.empty() || settings.keyFile.empty())
            return fail(settings.certFile.empty() ? FileRole::Key : FileRole::Certificate,
                        "a client certificate and its key go together; the other one is missing");
        const Expected<std::string> pem = readFile(settings.certFile);
        if (!pem)
            return fail(FileRole::Certificate, pem.error());
        if (!useCertificateChain(ctx, *pem))
            return fail(FileRole::Certificate, takeError() + " (a PEM certificate is needed)");
        Expected<std::string> keyRead = readFile(settings.keyFile);
        if (!keyRead)
            return fail(FileRole::Key, keyRead.error());
        Wiped keyPem{std::move(*keyRead)};
        bool askedForPassword = false;
        EVP_PKEY* key = nullptr;
        {
            Reader reader(keyPem.data);
            if (reader.bio)
                key = PEM_read_bio_PrivateKey(reader.bio, nullptr, refusePassword, &askedForPassword);
        }
        // OpenSSL 3 compares key and certificate while taking the key,
        // older ones only when asked.
        const std::string notItsKey = "it is not the key of the client certificate " + quoted(settings.certFile);
        const int used = key ? SSL_CTX_use_PrivateKey(ctx, key) : 0;
        EVP_PKEY_free(key);
        if (used != 1) {
            const unsigned long code = ERR_peek_last_error();
            if (askedForPassword) {
                ERR_clear_error();
                return fail(FileRole::Key, "the key is encrypted; an unencrypted PEM key is needed");
            }
            if (ERR_GET_LIB(code) == ERR_LIB_X509 && ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH) {
                ERR_clear_error();
                return fail(FileRole::Key, notItsKey);
            }
            return fail(FileRole::Key, takeError() + " (an unencrypted PEM private key is needed)");
        }
        if (SSL_CTX_check_private_key(ctx) != 1) {
            ERR_clear_error();
            return fail(FileRole::Key, notItsKey);
        }
    }

    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verifyCallback);
    if (host) {
        X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        const int set = isNumericAddress(*host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host->c_str())
                                                : X509_VERIFY_PARAM_set1_host(param, host->c_str(), host->size());
        if (set != 1)
            return fail(FileRole::Ca,
                        "cannot check certificates against the host " + quoted(*host) + ": " + takeError());
        auto* data = new ContextData{*host, ++g_contextSerial};
        if (SSL_CTX_set_ex_data(ctx, contextDataIndex(), data) != 1) {
            delete data;
            return fail(FileRole::Ca, "cannot keep the host name with the TLS context: " + takeError());
        }
        SSL_CTX_set_info_callback(ctx, infoCallback);
        // The broker's sessions go to the client whose connection they came
        // on (Resumption), not into a cache that all would share.
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE |
                                                SSL_SESS_CACHE_NO_AUTO_CLEAR);
        SSL_CTX_sess_set_new_cb(ctx, newSession);
    }
    ERR_clear_error();
    return ctx;
}

// When and how large a file was when a context was built from it.
struct Stamp
{
    std::filesystem::file_time_type written{};
    std::uintmax_t size = 0;
    bool operator==(const Stamp&) const = default;
};

Stamp stampOf(const std::string& utf8Path)
{
    if (utf8Path.empty())
        return {};
    const std::filesystem::path path(std::u8string(reinterpret_cast<const char8_t*>(utf8Path.data()), utf8Path.size()));
    std::error_code ignored;
    Stamp stamp;
    stamp.written = std::filesystem::last_write_time(path, ignored);
    stamp.size = std::filesystem::file_size(path, ignored);
    return stamp;
}

std::vector<Stamp> stampsOf(const TlsSettings& settings)
{
    return {stampOf(settings.caFile), stampOf(settings.certFile), stampOf(settings.keyFile)};
}

} // namespace

// --- checks before anything connects

Expected<void, FileProblem> checkFiles(const TlsSettings& settings)
{
    Built built = build(settings, nullptr);
    if (!built)
        return pump::fail(std::move(built).error());
    SSL_CTX_free(*built);
    return {};
}

// --- Resumption

Resumption::~Resumption()
{
    forget();
}

Resumption::Handshake Resumption::takeHandshake()
{
    return std::exchange(m_handshake, Handshake::None);
}

void Resumption::forget()
{
    SSL_SESSION_free(static_cast<SSL_SESSION*>(m_session));
    m_session = nullptr;
    m_context = 0;
}

void Resumption::keep(void* session, std::uint64_t context)
{
    forget();
    m_session = session;
    m_context = context;
}

void* Resumption::offer(std::uint64_t context)
{
    if (m_session && (m_context != context || !SSL_SESSION_is_resumable(static_cast<SSL_SESSION*>(m_session))))
        forget();
    return m_session;
}

// --- Recorder

Recorder::Recorder(Trouble* trouble, Resumption* resumption)
    : m_previousTrouble(t_trouble), m_previousResumption(t_resumption)
{
    t_trouble = trouble;
    t_resumption = resumption;
}

Recorder::~Recorder()
{
    t_trouble = m_previousTrouble;
    t_resumption = m_previousResumption;
}

// --- ContextCache

struct ContextCache::Entry
{
    std::string host;
    TlsSettings settings;
    std::vector<Stamp> stamps;
    SSL_CTX* context = nullptr;

    ~Entry() { SSL_CTX_free(context); }
};

ContextCache::ContextCache() = default;
ContextCache::~ContextCache() = default;

Expected<void*> ContextCache::context(const std::string& host, const TlsSettings& settings)
{
    const std::vector<Stamp> stamps = stampsOf(settings);
    const auto same = [&](const std::unique_ptr<Entry>& e) {
        return e->host == host && e->settings.caFile == settings.caFile && e->settings.certFile == settings.certFile &&
               e->settings.keyFile == settings.keyFile;
    };
    const auto found = std::find_if(m_entries.begin(), m_entries.end(), same);
    if (found != m_entries.end()) {
        if ((*found)->stamps == stamps)
            return static_cast<void*>((*found)->context);
        m_entries.erase(found);
    }
    Built built = build(settings, &host);
    if (!built) {
        const FileProblem& problem = built.error();
        const std::string& file = roleFile(problem.role, settings);
        return pump::fail(file.empty() ? problem.reason
                                       : "cannot use the " + std::string(roleName(problem.role)) + " " + quoted(file) +
                                             ": " + problem.reason);
    }
    auto entry = std::make_unique<Entry>();
    entry->host = host;
    entry->settings = settings;
    entry->stamps = stamps;
    entry->context = *built;
    m_entries.push_back(std::move(entry));
    return static_cast<void*>(*built);
}

// --- connections

bool handshakeDone(void* ssl)
{
    return ssl && SSL_is_init_finished(static_cast<SSL*>(ssl));
}

bool handshakeWantsWrite(void* ssl)
{
    return ssl && SSL_want_write(static_cast<SSL*>(ssl));
}

std::string describe(const Trouble& trouble, const std::string& host, int port, const TlsSettings& settings)
{
    const std::string where = "the TLS handshake with " + host + ":" + std::to_string(port) + " failed: ";
    const std::string notTls = "; is " + std::to_string(port) +
                               " the broker's TLS port (often 8883) and not its plain one (often 1883)?";
    const bool haveCertificate = !settings.certFile.empty();
    const std::string askedForCertificate = "the broker asked for a client certificate";
    const std::string giveCertificate = "; give one with the certificate and key file settings";
    // The broker hung up without its alert reaching us, after asking for a
    // client certificate: the certificate is what it refused.
    const bool endedWithoutWord = trouble.closed || trouble.unexplained || trouble.systemError == ECONNRESET ||
                                  trouble.systemError == EPIPE;
    if (trouble.endsOverCertificate() && trouble.alert < 0 && trouble.sslError == 0 && endedWithoutWord) {
        if (!haveCertificate)
            return where + askedForCertificate + giveCertificate;
        return where + "the broker did not accept the client certificate " + quoted(settings.certFile) +
               " (it ended the connection without saying why)";
    }
    if (trouble.systemError != 0 && trouble.verifyError == 0 && trouble.alert < 0) {
        // A broker that hangs up on a ClientHello mostly speaks plain MQTT
        // there; anything else fails as it would without TLS.
        if (trouble.systemError == ECONNRESET || trouble.systemError == EPIPE)
            return where + "the broker dropped the connection (" + std::strerror(trouble.systemError) + ")" + notTls;
        return std::strerror(trouble.systemError);
    }

    switch (trouble.verifyError) {
    case X509_V_OK:
        break;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED: {
        const std::string detail = std::string(" (") + X509_verify_cert_error_string(trouble.verifyError) + ")";
        if (!settings.caFile.empty())
            return where + "the broker's certificate is not signed by the CA in " + quoted(settings.caFile) + detail +
                   "; give the certificate of the CA that signed it as the CA file";
        return where + "the broker's certificate is not signed by a CA that this system trusts" + detail +
               "; for a broker with a private CA, give that CA's certificate as the CA file";
    }
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
        std::string text = where + "the broker's certificate does not cover the " +
                           (trouble.verifyError == X509_V_ERR_IP_ADDRESS_MISMATCH ? "address " : "host name ") +
                           quoted(host);
        if (!trouble.names.empty()) {
            text += " (it covers";
            constexpr std::size_t shown = 8;
            for (std::size_t i = 0; i < trouble.names.size() && i < shown; ++i)
                text += (i ? ", " : " ") + quoted(trouble.names[i]);
            if (trouble.names.size() > shown)
                text += " and " + std::to_string(trouble.names.size() - shown) + " more";
            text += ")";
        }
        return text + "; connect with a host name that the certificate covers";
    }
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return where + "the broker's certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return where + "the broker's certificate is not valid yet; is this computer's clock right?";
    default:
        return where + "the broker's certificate was refused: " + X509_verify_cert_error_string(trouble.verifyError);
    }

    if (trouble.alert >= 0) {
        if (trouble.alert == kAlertCertificateRequired ||
            (trouble.alert == SSL_AD_HANDSHAKE_FAILURE && !haveCertificate))
            return where + askedForCertificate + (haveCertificate ? "" : giveCertificate);
        switch (trouble.alert) {
        case SSL_AD_BAD_CERTIFICATE:
        case SSL_AD_UNSUPPORTED_CERTIFICATE:
        case SSL_AD_CERTIFICATE_REVOKED:
        case SSL_AD_CERTIFICATE_EXPIRED:
        case SSL_AD_CERTIFICATE_UNKNOWN:
        case SSL_AD_UNKNOWN_CA:
        case SSL_AD_ACCESS_DENIED:
            if (haveCertificate)
                return where + "the broker did not accept the client certificate " + quoted(settings.certFile) + " (" +
                       SSL_alert_desc_string_long(trouble.alert) + ")";
            break;
        case SSL_AD_PROTOCOL_VERSION:
            return where + "the broker takes none of the TLS versions offered (1.2 and later)";
        default:
            break;
        }
        return where + "the broker ended it with the alert \"" + SSL_alert_desc_string_long(trouble.alert) + "\"";
    }

    if (trouble.sslError != 0) {
        const int reason = ERR_GET_REASON(trouble.sslError);
        if (ERR_GET_LIB(trouble.sslError) == ERR_LIB_SSL) {
            switch (reason) {
            case SSL_R_WRONG_VERSION_NUMBER:
            case SSL_R_UNKNOWN_PROTOCOL:
            case SSL_R_PACKET_LENGTH_TOO_LONG:
            case SSL_R_RECORD_LENGTH_MISMATCH:
                return where + "the broker did not answer in TLS" + notTls;
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
            case SSL_R_UNEXPECTED_EOF_WHILE_READING:
                return where + "the broker closed the connection" + notTls;
#endif
            default:
                break;
            }
        }
        const char* text = ERR_reason_error_string(trouble.sslError);
        return where + (text ? text : "OpenSSL error " + std::to_string(trouble.sslError));
    }
    if (trouble.unexplained)
        return where + "OpenSSL gave no reason";
    return where + "the broker closed the connection" + notTls;
}

} // namespace pump::mqtt::tls
