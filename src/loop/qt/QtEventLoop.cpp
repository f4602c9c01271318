#include "loop/qt/QtEventLoop.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QHostInfo>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>

namespace pump::loop {

namespace {

class QtSocketWatch final : public EventLoop::SocketWatch
{
public:
    QtSocketWatch(int socket, EventLoop::SocketHandler& handler)
        : m_read(new QSocketNotifier(socket, QSocketNotifier::Read)),
          m_write(new QSocketNotifier(socket, QSocketNotifier::Write))
    {
        m_write->setEnabled(false);
        QObject::connect(m_read, &QSocketNotifier::activated, m_read, [&handler] { handler.onSocketReadable(); });
        QObject::connect(m_write, &QSocketNotifier::activated, m_write, [&handler] { handler.onSocketWritable(); });
    }

    ~QtSocketWatch() override
    {
        for (QSocketNotifier* n : {m_read, m_write}) {
            n->setEnabled(false);
            QObject::disconnect(n, nullptr, nullptr, nullptr);
            // It may be the notifier whose signal we are in.
            n->deleteLater();
        }
    }

    void setWriteInterest(bool enabled) override
    {
        if (m_write->isEnabled() != enabled)
            m_write->setEnabled(enabled);
    }

private:
    QSocketNotifier* m_read;
    QSocketNotifier* m_write;
};

class QtTimer final : public EventLoop::Timer
{
public:
    explicit QtTimer(std::function<void()> onTimeout)
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this, onTimeout = std::move(onTimeout)] { onTimeout(); });
    }

    void start(std::chrono::milliseconds delay) override
    {
        m_timer.setSingleShot(true);
        m_timer.start(delay);
    }
    void startRepeating(std::chrono::milliseconds period) override
    {
        m_timer.setSingleShot(false);
        m_timer.start(period);
    }
    void stop() override { m_timer.stop(); }
    bool isActive() const override { return m_timer.isActive(); }

private:
    QTimer m_timer;
};

} // namespace

QtEventLoop& QtEventLoop::instance()
{
    static QtEventLoop loop;
    return loop;
}

std::unique_ptr<EventLoop::SocketWatch> QtEventLoop::watchSocket(int socket, SocketHandler& handler)
{
    return std::make_unique<QtSocketWatch>(socket, handler);
}

std::unique_ptr<EventLoop::Timer> QtEventLoop::createTimer(std::function<void()> onTimeout)
{
    return std::make_unique<QtTimer>(std::move(onTimeout));
}

void QtEventLoop::post(std::function<void()> task)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
}

// libmosquitto would resolve a host name with a blocking getaddrinfo() on the
// event loop, freezing the window for as long as DNS takes.
void QtEventLoop::lookupHost(const std::string& host, std::function<void(const Lookup&)> done)
{
    const QString name = QString::fromStdString(host);
    const QHostAddress literal(name);
    if (!literal.isNull())
        return post([done = std::move(done), address = literal.toString().toStdString()] { done({address, {}}); });
    QHostInfo::lookupHost(name, QCoreApplication::instance(), [done = std::move(done)](const QHostInfo& info) {
        const QList<QHostAddress> found = info.addresses();
        if (info.error() != QHostInfo::NoError || found.isEmpty())
            return done({{}, info.errorString().toStdString()});
        // Prefer IPv4, as brokers in service are usually reached by it.
        const auto v4 = std::find_if(found.cbegin(), found.cend(), [](const QHostAddress& a) {
            return a.protocol() == QAbstractSocket::IPv4Protocol;
        });
        done({(v4 != found.cend() ? *v4 : found.first()).toString().toStdString(), {}});
    });
}

} // namespace pump::loop
