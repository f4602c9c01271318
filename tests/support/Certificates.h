#pragma once

#include "support/Mosquitto.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <stdexcept>

namespace pump::test {

// Throwaway certificates for TLS tests, made with the openssl command when a
// test program first asks for them, in a temporary folder that goes away
// with the program: nothing of it is checked in, and every name says "test".
// EC P-256 keys, valid for two days.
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
    static const TestCertificates& shared()
    {
        static const TestCertificates certificates;
        return certificates;
    }

    QString path(const QString& name) const { return m_dir.filePath(name); }
    QString ca() const { return path(QStringLiteral("test-ca.crt")); }
    QString otherCa() const { return path(QStringLiteral("test-other-ca.crt")); }
    QString serverCert() const { return path(QStringLiteral("test-server.crt")); }
    QString serverKey() const { return path(QStringLiteral("test-server.key")); }
    QString wrongHostCert() const { return path(QStringLiteral("test-wrong-host.crt")); }
    QString wrongHostKey() const { return path(QStringLiteral("test-wrong-host.key")); }
    QString clientCert() const { return path(QStringLiteral("test-client.crt")); }
    QString clientKey() const { return path(QStringLiteral("test-client.key")); }
    QString otherClientCert() const { return path(QStringLiteral("test-other-client.crt")); }
    QString otherClientKey() const { return path(QStringLiteral("test-other-client.key")); }
    QString encryptedClientKey() const { return path(QStringLiteral("test-client-encrypted.key")); }

    static QByteArray read(const QString& file)
    {
        QFile f(file);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }

private:
    TestCertificates()
    {
        if (!m_dir.isValid())
            throw std::runtime_error("no temporary directory for test certificates");
        // A configuration of our own, so that the system's openssl.cnf adds
        // nothing unexpected.
        QFile config(path(QStringLiteral("req.cnf")));
        config.open(QIODevice::WriteOnly);
        config.write("[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = unused\n");
        config.close();

        makeCa(QStringLiteral("test-ca"), QStringLiteral("Pump simulator test CA (throwaway)"));
        makeCa(QStringLiteral("test-other-ca"), QStringLiteral("Pump simulator other test CA (throwaway)"));
        makeLeaf(QStringLiteral("test-server"), QStringLiteral("test-ca"), QStringLiteral("DNS:localhost,IP:127.0.0.1"),
                 QStringLiteral("serverAuth"));
        makeLeaf(QStringLiteral("test-wrong-host"), QStringLiteral("test-ca"), QStringLiteral("DNS:broker.example"),
                 QStringLiteral("serverAuth"));
        makeLeaf(QStringLiteral("test-client"), QStringLiteral("test-ca"), QStringLiteral("DNS:test-client"),
                 QStringLiteral("clientAuth"));
        makeLeaf(QStringLiteral("test-other-client"), QStringLiteral("test-other-ca"),
                 QStringLiteral("DNS:test-other-client"), QStringLiteral("clientAuth"));
        run({QStringLiteral("pkey"), QStringLiteral("-in"), clientKey(), QStringLiteral("-out"), encryptedClientKey(),
             QStringLiteral("-aes256"), QStringLiteral("-passout"), QStringLiteral("pass:test-only")});
        QFile::setPermissions(encryptedClientKey(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }

    void run(const QStringList& arguments) const
    {
        QProcess openssl;
        openssl.setWorkingDirectory(m_dir.path());
        openssl.start(QStringLiteral("openssl"), arguments);
        if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0)
            throw std::runtime_error("openssl " + arguments.join(u' ').toStdString() +
                                     " failed: " + openssl.readAllStandardError().toStdString());
    }

    QStringList newKey() const
    {
        return {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    }

    void makeCa(const QString& name, const QString& commonName) const
    {
        run(QStringList{QStringLiteral("req"), QStringLiteral("-config"), path(QStringLiteral("req.cnf")),
                        QStringLiteral("-x509"), QStringLiteral("-new")} +
            newKey() +
            QStringList{QStringLiteral("-keyout"), path(name + ".key"), QStringLiteral("-out"), path(name + ".crt"),
                        QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"), "/CN=" + commonName,
                        QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                        QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")});
    }

    void makeLeaf(const QString& name, const QString& ca, const QString& altNames, const QString& usage)
    {
        run(QStringList{QStringLiteral("req"), QStringLiteral("-config"), path(QStringLiteral("req.cnf")),
                        QStringLiteral("-new")} +
            newKey() +
            QStringList{QStringLiteral("-keyout"), path(name + ".key"), QStringLiteral("-out"), path(name + ".csr"),
                        QStringLiteral("-subj"), "/CN=" + name});
        QFile extensions(path(name + ".ext"));
        extensions.open(QIODevice::WriteOnly);
        extensions.write(
            ("basicConstraints=CA:FALSE\nsubjectAltName=" + altNames + "\nextendedKeyUsage=" + usage + "\n").toUtf8());
        extensions.close();
        run({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), path(name + ".csr"),
             QStringLiteral("-CA"), path(ca + ".crt"), QStringLiteral("-CAkey"), path(ca + ".key"),
             QStringLiteral("-set_serial"), QString::number(++m_serial), QStringLiteral("-days"), QStringLiteral("2"),
             QStringLiteral("-out"), path(name + ".crt"), QStringLiteral("-extfile"), path(name + ".ext")});
        // Private, as a key should be: a test of the shared-key warning sets
        // its own bits.
        QFile::setPermissions(path(name + ".key"), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }

    QTemporaryDir m_dir;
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
