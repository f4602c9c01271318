#pragma once

#include "support/Background.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>

#include <chrono>
#include <functional>

namespace pump::test {

// Waiting on Qt's event loop, for tests whose code under test runs there
// (the window, headless mode in-process, Qt's loop adapter); the helpers'
// background work (see Background.h) is done on every turn.

// Runs the event loop until `condition` holds or `timeout` passes; returns
// whether it holds. The timeout is a safety net against a hang, never the
// thing a test asserts on.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    QDeadlineTimer deadline(timeout);
    Background::serveAll();
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(1);
        Background::serveAll();
    }
    return true;
}

// Runs the event loop for `duration`, e.g. to see that nothing more happens;
// at least once, however late this thread gets to run on a busy machine.
inline void runFor(std::chrono::milliseconds duration)
{
    QDeadlineTimer deadline(duration);
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(1);
        Background::serveAll();
    } while (!deadline.hasExpired());
}

} // namespace pump::test
