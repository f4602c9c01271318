#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

namespace pump {

// A periodic timer that keeps to a fixed grid: ticks fall at
// start + k * period, and a tick that fell due while the loop was busy runs
// once, late, without shifting the grid. Once cancelled it never fires again.
// Any positive period works: a QTimer counts at most INT_MAX milliseconds
// (about 24.8 days), so a longer wait is made of several.
class ReportTimer : public QObject
{
    Q_OBJECT
public:
    ReportTimer(std::chrono::milliseconds period, std::function<void()> onTick,
                QObject* parent = nullptr);

    void cancel();
    bool isActive() const { return m_active; }
    // Whether a wake-up is scheduled (always, until cancelled).
    bool isArmed() const { return m_timer.isActive(); }
    std::chrono::milliseconds period() const { return m_period; }

private:
    void arm();
    void wait();
    void fire();
    std::chrono::milliseconds sinceStart() const;

    std::chrono::milliseconds m_period;
    std::function<void()> m_onTick;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::milliseconds m_lastDue{0}; // since m_start: no overflow for any period
    QTimer m_timer;
    bool m_active = true;
};

} // namespace pump
