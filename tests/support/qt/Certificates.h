/*
 * Hands out the paths of one shared certificate set as QString, converting at each call and
 * keeping no data of its own. certs() is the short way to that set, and serverListener() uses it
 * to fill the TLS settings a broker is started with.
 */
#pragma once

// The test certificates of support/Certificates.h with Qt's types at the
// edge, for the tests of the window and the program.

#include "support/Certificates.h"
#include "support/qt/Mosquitto.h"

#include <QByteArray>
#include <QString>

namespace pump::test::qt {

class TestCertificates
{
public:
    static const TestCertificates& shared()
    {
        // Made on the first call. The object is empty, so the underlying set is first asked for
        // when a path is.
        static const TestCertificates certificates;
        return certificates;
    }

    QString path(const QString& name) const { return q(files().path(name.toStdString())); }
    QString ca() const { return q(files().ca()); }
    QString otherCa() const { return q(files().otherCa()); }
    QString serverCert() const { return q(files().serverCert()); }
    QString serverKey() const { return q(files().serverKey()); }
    QString wrongHostCert() const { return q(files().wrongHostCert()); }
    QString wrongHostKey() const { return q(files().wrongHostKey()); }
    QString clientCert() const { return q(files().clientCert()); }
    QString clientKey() const { return q(files().clientKey()); }
    QString otherClientCert() const { return q(files().otherClientCert()); }
    QString otherClientKey() const { return q(files().otherClientKey()); }
    QString encryptedClientKey() const { return q(files().encryptedClientKey()); }

    static QByteArray read(const QString& file)
    {
        return QByteArray::fromStdString(pump::test::TestCertificates::read(file.toStdString()));
    }

private:
    TestCertificates() = default;
    // The full qualification matters: plain TestCertificates would name this class and its own
    // shared().
    static const pump::test::TestCertificates& files() { return pump::test::TestCertificates::shared(); }
    static QString q(const std::string& path) { return QString::fromStdString(path); }
};

inline const TestCertificates& certs()
{
    return TestCertificates::shared();
}

inline TlsListener serverListener(bool requireCertificate = false)
{
    // The order is that of TlsListener's members. The first three are all QString, so a swapped
    // pair would still compile.
    return {certs().serverCert(), certs().serverKey(), certs().ca(), requireCertificate};
}

} // namespace pump::test::qt
