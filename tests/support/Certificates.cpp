/*
 * Builds a small set of test keys and certificates by running openssl repeatedly, with all files
 * in one temporary folder. The constructor does the whole job in an order that matters: the
 * request configuration first, then the CAs, then the leaves they sign, then an encrypted copy of
 * one leaf's key. An openssl command that fails stops it with an exception.
 */
#include "support/Certificates.h"

#include <filesystem>
#include <stdexcept>

namespace pump::test {

namespace {

// Private, as a key should be: a test of the shared-key warning sets its own
// bits.
void makePrivate(const std::string& file)
{
    // With no option given, permissions() replaces the whole mode, so group and others lose
    // whatever access the file had.
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

std::vector<std::string> newKey()
{
    // -nodes leaves the key unencrypted, so openssl does not stop to ask for a password.
    return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
}

// Takes the left list by value, so a chain of + keeps extending one temporary instead of copying
// it.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

const TestCertificates& TestCertificates::shared()
{
    // Built on the first call; if the constructor throws, the next call tries again.
    static const TestCertificates certificates;
    return certificates;
}

TestCertificates::TestCertificates()
{
    // A configuration of our own, so that the system's openssl.cnf adds
    // nothing unexpected.
    writeFile(path("req.cnf"), "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = unused\n");

    makeCa("test-ca", "Pump simulator test CA (throwaway)");
    makeCa("test-other-ca", "Pump simulator other test CA (throwaway)");
    makeLeaf("test-server", "test-ca", "DNS:localhost,IP:127.0.0.1", "serverAuth");
    makeLeaf("test-wrong-host", "test-ca", "DNS:broker.example", "serverAuth");
    makeLeaf("test-client", "test-ca", "DNS:test-client", "clientAuth");
    makeLeaf("test-other-client", "test-other-ca", "DNS:test-other-client", "clientAuth");
    run({"pkey", "-in", clientKey(), "-out", encryptedClientKey(), "-aes256", "-passout", "pass:test-only"});
    makePrivate(encryptedClientKey());
}

void TestCertificates::run(const std::vector<std::string>& arguments) const
{
    const Process::Result result = Process::run(std::vector<std::string>{"openssl"} + arguments);
    if (!result.succeeded()) {
        std::string command = "openssl";
        for (const std::string& argument : arguments)
            command += " " + argument;
        throw std::runtime_error(command + " failed: " + result.errors);
    }
}

void TestCertificates::makeCa(const std::string& name, const std::string& commonName) const
{
    run(std::vector<std::string>{"req", "-config", path("req.cnf"), "-x509", "-new"} + newKey() +
        std::vector<std::string>{"-keyout", path(name + ".key"), "-out", path(name + ".crt"), "-days", "2", "-subj",
                                 "/CN=" + commonName, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                 "keyUsage=critical,keyCertSign,cRLSign"});
}

void TestCertificates::makeLeaf(const std::string& name, const std::string& ca, const std::string& altNames,
                                const std::string& usage)
{
    run(std::vector<std::string>{"req", "-config", path("req.cnf"), "-new"} + newKey() +
        std::vector<std::string>{"-keyout", path(name + ".key"), "-out", path(name + ".csr"), "-subj", "/CN=" + name});
    // The extensions go in at signing, from a file, since x509 -req does not copy them from a
    // request by default.
    writeFile(path(name + ".ext"),
              "basicConstraints=CA:FALSE\nsubjectAltName=" + altNames + "\nextendedKeyUsage=" + usage + "\n");
    // The counter rises before use, so the four leaves get serials 1001 to 1004 and none repeats.
    run({"x509", "-req", "-in", path(name + ".csr"), "-CA", path(ca + ".crt"), "-CAkey", path(ca + ".key"),
         "-set_serial", std::to_string(++m_serial), "-days", "2", "-out", path(name + ".crt"), "-extfile",
         path(name + ".ext")});
    makePrivate(path(name + ".key"));
}

} // namespace pump::test
