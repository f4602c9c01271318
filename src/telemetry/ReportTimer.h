#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

namespace pump {

// A periodic timer that keeps to a fixed grid: ticks fall at
// start + k * period, and a tick that fell due while the loop was busy runs
// once, late, without shifting the grid. Once cancelled it never fires again.
class ReportTimer : public QObject
{
    Q_OBJECT
public:
    ReportTimer(std::chrono::milliseconds period, std::function<void()> onTick,
                QObject* parent = nullptr);

    void cancel();
    bool isActive() const { return m_active; }
    std::chrono::milliseconds period() const { return m_period; }

private:
    void arm();
    void fire();

    std::chrono::milliseconds m_period;
    std::function<void()> m_onTick;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_lastDue;
    QTimer m_timer;
    bool m_active = true;
};

} // namespace pump
