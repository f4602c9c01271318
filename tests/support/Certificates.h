#pragma once

// Throwaway certificates for TLS tests, made with the openssl command. POSIX
// only (it runs openssl as a child process): the tests that use them are not
// built for Windows.

#include "support/Mosquitto.h"
#include "support/Process.h"

#include <string>

namespace pump::test {

// Made when a test program first asks for them, in a temporary folder that
// goes away with the program: nothing of it is checked in, and every name
// says "test". EC P-256 keys, valid for two days.
//
// - ca: the test CA that signed everything below except the "other" files;
// - otherCa: a CA that signed none of the broker's certificates;
// - server: the broker's certificate for localhost and 127.0.0.1;
// - wrongHost: a broker certificate for broker.example only;
// - client: a client certificate signed by ca; otherClient: one signed by
//   otherCa; encryptedClientKey: client's key under a password.
class TestCertificates
{
public:
    static const TestCertificates& shared();

    std::string path(const std::string& name) const { return m_dir.filePath(name); }
    std::string ca() const { return path("test-ca.crt"); }
    std::string otherCa() const { return path("test-other-ca.crt"); }
    std::string serverCert() const { return path("test-server.crt"); }
    std::string serverKey() const { return path("test-server.key"); }
    std::string wrongHostCert() const { return path("test-wrong-host.crt"); }
    std::string wrongHostKey() const { return path("test-wrong-host.key"); }
    std::string clientCert() const { return path("test-client.crt"); }
    std::string clientKey() const { return path("test-client.key"); }
    std::string otherClientCert() const { return path("test-other-client.crt"); }
    std::string otherClientKey() const { return path("test-other-client.key"); }
    std::string encryptedClientKey() const { return path("test-client-encrypted.key"); }

    static std::string read(const std::string& file) { return readFile(file); }

private:
    TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    void run(const std::vector<std::string>& arguments) const;
    void makeCa(const std::string& name, const std::string& commonName) const;
    void makeLeaf(const std::string& name, const std::string& ca, const std::string& altNames,
                  const std::string& usage);

    TemporaryDir m_dir;
    int m_serial = 1000;
};

// The certificates of this test run.
inline const TestCertificates& certs()
{
    return TestCertificates::shared();
}

// A TLS listener with the test CA's server certificate.
inline TlsListener serverListener(bool requireCertificate = false)
{
    return {certs().serverCert(), certs().serverKey(), certs().ca(), requireCertificate};
}

} // namespace pump::test
