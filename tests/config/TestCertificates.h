#pragma once

#include "TestFiles.h"

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>

namespace pump::test {

// Throwaway certificates for the TLS settings' tests, made with the openssl
// command when a test program first asks for them, in a temporary folder
// that goes away with the program: nothing of it is checked in, and every
// name says "test". EC P-256 keys, valid for two days.
//
// - ca: the test CA that signed the client certificate;
// - otherCa: a CA of its own, which signed otherClient;
// - client: a client certificate signed by ca, with its key;
// - otherClientKey: the key of a certificate that is not client's;
// - encryptedClientKey: client's key under a password.
class TestCertificates
{
public:
    static const TestCertificates& shared()
    {
        static const TestCertificates certificates;
        return certificates;
    }

    std::string path(const std::string& name) const { return m_dir.filePath(name); }
    std::string ca() const { return path("test-ca.crt"); }
    std::string clientCert() const { return path("test-client.crt"); }
    std::string clientKey() const { return path("test-client.key"); }
    std::string otherClientKey() const { return path("test-other-client.key"); }
    std::string encryptedClientKey() const { return path("test-client-encrypted.key"); }

private:
    TestCertificates()
    {
        // A configuration of our own, so that the system's openssl.cnf adds
        // nothing unexpected.
        m_dir.write("req.cnf", "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = unused\n");
        makeCa("test-ca", "Pump simulator test CA (throwaway)");
        makeCa("test-other-ca", "Pump simulator other test CA (throwaway)");
        makeLeaf("test-client", "test-ca", "DNS:test-client");
        makeLeaf("test-other-client", "test-other-ca", "DNS:test-other-client");
        run({"pkey", "-in", clientKey(), "-out", encryptedClientKey(), "-aes256", "-passout", "pass:test-only"});
        makePrivate(encryptedClientKey());
    }

    static std::string quoted(const std::string& argument)
    {
        std::string out = "'";
        for (const char c : argument)
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    }

    void run(std::initializer_list<std::string> arguments) const
    {
        std::string command = "openssl";
        for (const std::string& argument : arguments)
            command += " " + quoted(argument);
        const std::string errors = path("openssl-errors.txt");
        if (std::system((command + " >/dev/null 2>" + quoted(errors)).c_str()) != 0)
            throw std::runtime_error(command + " failed: " + readFile(errors));
    }

    static void makePrivate(const std::string& file)
    {
        std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }

    void makeCa(const std::string& name, const std::string& commonName) const
    {
        run({"req",
             "-config",
             path("req.cnf"),
             "-x509",
             "-new",
             "-newkey",
             "ec",
             "-pkeyopt",
             "ec_paramgen_curve:prime256v1",
             "-nodes",
             "-keyout",
             path(name + ".key"),
             "-out",
             path(name + ".crt"),
             "-days",
             "2",
             "-subj",
             "/CN=" + commonName,
             "-addext",
             "basicConstraints=critical,CA:TRUE",
             "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
    }

    void makeLeaf(const std::string& name, const std::string& ca, const std::string& altNames)
    {
        run({"req", "-config", path("req.cnf"), "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", path(name + ".key"), "-out", path(name + ".csr"), "-subj", "/CN=" + name});
        m_dir.write(name + ".ext",
                    "basicConstraints=CA:FALSE\nsubjectAltName=" + altNames + "\nextendedKeyUsage=clientAuth\n");
        run({"x509", "-req", "-in", path(name + ".csr"), "-CA", path(ca + ".crt"), "-CAkey", path(ca + ".key"),
             "-set_serial", std::to_string(++m_serial), "-days", "2", "-out", path(name + ".crt"), "-extfile",
             path(name + ".ext")});
        // Private, as a key should be: a test of the shared-key warning sets
        // its own bits.
        makePrivate(path(name + ".key"));
    }

    TempDir m_dir;
    int m_serial = 1000;
};

// The certificates of this test run.
inline const TestCertificates& certs()
{
    return TestCertificates::shared();
}

} // namespace pump::test
