/*
 * Puts sockets, timers, tasks and host lookups on Qt's event loop and turns its signals and events
 * into the handler calls of EventLoop. Timers reckon their due times with now(), so that a late or
 * early wake-up does not move their ticks. run() spins a local QEventLoop, which stop() quits.
 * post() and resolve() use the QCoreApplication object as their context, so it must exist before
 * they are called.
 */
#include "loop/qt/QtEventLoop.h"

#include "loop/TimerGrid.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QHostInfo>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

namespace pump::loop {

namespace {

// The notifiers live on the heap rather than as members, because their deletion has to be able to
// wait until after the watch is gone. The handler is held by reference and must outlive the watch.
class QtSocketWatch final : public EventLoop::SocketWatch
{
public:
    QtSocketWatch(int socket, EventLoop::SocketHandler& handler)
        : m_read(new QSocketNotifier(socket, QSocketNotifier::Read)),
          m_write(new QSocketNotifier(socket, QSocketNotifier::Write))
    {
        // A new notifier starts enabled, which would report a writable socket before anyone asked
        // for it.
        m_write->setEnabled(false);
        QObject::connect(m_read, &QSocketNotifier::activated, m_read, [&handler] { handler.onSocketReadable(); });
        QObject::connect(m_write, &QSocketNotifier::activated, m_write, [&handler] { handler.onSocketWritable(); });
    }

    ~QtSocketWatch() override
    {
        for (QSocketNotifier* n : {m_read, m_write}) {
            // Disabling and disconnecting take effect at once, so no activation reaches the
            // handler after this, although the notifier itself is deleted later.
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

// A single-shot QTimer armed for each tick: Qt's own repeating timer counts
// a late tick's successor from when it ran, which would shift the grid.
class QtTimer final : public EventLoop::Timer
{
public:
    QtTimer(const EventLoop& loop, std::function<void()> onTimeout) : m_loop(loop), m_onTimeout(std::move(onTimeout))
    {
        // Qt's default coarse timer may be off by some five percent of the interval, too much for
        // a steady grid.
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setSingleShot(true);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { fire(); });
    }

    void start(std::chrono::milliseconds delay) override { arm(delay, std::chrono::milliseconds::zero()); }
    void startRepeating(std::chrono::milliseconds period) override { arm(usablePeriod(period), usablePeriod(period)); }
    void stop() override { m_timer.stop(); }
    bool isActive() const override { return m_timer.isActive(); }

private:
    void arm(std::chrono::milliseconds delay, std::chrono::milliseconds period)
    {
        // A negative delay counts as zero, so the timer fires on a coming turn of the loop.
        delay = std::max(delay, std::chrono::milliseconds::zero());
        m_period = period;
        // The due time is kept on the loop's clock, since fire() compares against it and builds
        // the next tick from it, not from when Qt woke up.
        m_due = m_loop.now() + delay;
        m_timer.start(delay);
    }

    void fire()
    {
        const std::chrono::milliseconds now = m_loop.now();
        // Qt may round a wait down by a fraction of a millisecond.
        if (now < m_due)
            return m_timer.start(m_due - now);
        if (m_period.count() > 0) {
            // The next tick lies after `now`, so the wait is positive. Due at 1000 with period 100
            // and running at 1230, it becomes 1300 and the wait 70 ms. Arming before the handler
            // lets a stop() or start() made there win.
            m_due = nextTick(m_due, m_period, now);
            m_timer.start(m_due - now);
        }
        // The handler may stop, restart or destroy its timer.
        std::function<void()>& handler = m_onTimeout;
        handler();
    }

    const EventLoop& m_loop;
    std::function<void()> m_onTimeout;
    QTimer m_timer;
    std::chrono::milliseconds m_due{0};
    std::chrono::milliseconds m_period{0}; // 0: one-shot
};

} // namespace

QtEventLoop& QtEventLoop::instance()
{
    static QtEventLoop loop;
    return loop;
}

std::chrono::milliseconds QtEventLoop::now() const
{
    // Cut to whole milliseconds, so timers can compare due times exactly.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

void QtEventLoop::run()
{
    // A stop() made before run() is used up here, so it skips one run and not the following one.
    if (std::exchange(m_stopRequested, false))
        return;
    QEventLoop loop;
    // The outer loop is remembered for a run() nested in a callback: stop() then quits the inner
    // loop, and the outer one is reachable again afterwards.
    QEventLoop* outer = std::exchange(m_running, &loop);
    loop.exec();
    m_running = outer;
    m_stopRequested = false;
}

void QtEventLoop::stop()
{
    if (m_running)
        m_running->quit();
    else
        m_stopRequested = true;
}

std::unique_ptr<EventLoop::SocketWatch> QtEventLoop::watchSocket(int socket, SocketHandler& handler)
{
    return std::make_unique<QtSocketWatch>(socket, handler);
}

std::unique_ptr<EventLoop::Timer> QtEventLoop::createTimer(std::function<void()> onTimeout)
{
    return std::make_unique<QtTimer>(*this, std::move(onTimeout));
}

void QtEventLoop::post(std::function<void()> task)
{
    // The queued connection makes the task wait for the event loop even when posted from the
    // loop's own thread; a direct call would run it inside post().
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
}

// libmosquitto would resolve a host name with a blocking getaddrinfo() on the
// event loop, freezing the window for as long as DNS takes.
void QtEventLoop::resolve(const std::string& host,
                          std::function<void(std::vector<Resolved> found, std::string error)> done)
{
    // The context object brings the answer back to the application's thread, where the handlers
    // run.
    QHostInfo::lookupHost(
        QString::fromStdString(host), QCoreApplication::instance(), [done = std::move(done)](const QHostInfo& info) {
            // `done` gets either an error text with no addresses or the addresses with an empty
            // error.
            if (info.error() != QHostInfo::NoError)
                return done({}, info.errorString().toStdString());
            std::vector<Resolved> found;
            for (const QHostAddress& a : info.addresses())
                found.push_back({a.toString().toStdString(), a.protocol() == QAbstractSocket::IPv4Protocol});
            done(std::move(found), {});
        });
}

} // namespace pump::loop
