#include "fleet/ConnectRate.h"

#include <algorithm>
#include <cmath>

namespace pump::fleet {

ConnectRate::ConnectRate(loop::EventLoop& loop, double perSecond, std::function<void(std::uint32_t)> open)
    : m_loop(loop), m_perSecond(perSecond), m_open(std::move(open)),
      m_timer(loop.createTimer([this] { release(true); }))
{}

void ConnectRate::start(std::chrono::milliseconds now)
{
    m_lastRelease = now;
    m_tokens = 1.0;
}

void ConnectRate::push(std::uint32_t slot)
{
    m_waiting.push_back(slot);
    // The timer runs exactly while connects wait: without it, none did.
    if (!m_timer->isActive())
        release(false);
}

void ConnectRate::clear()
{
    m_waiting.clear();
    m_timer->stop();
}

std::chrono::milliseconds ConnectRate::period() const
{
    return std::chrono::milliseconds(std::clamp<long long>(std::llround(1000.0 / m_perSecond), 5, 1000));
}

void ConnectRate::release(bool waited)
{
    const std::chrono::milliseconds now = m_loop.now();
    const double earned = double((now - m_lastRelease).count()) * m_perSecond / 1000.0;
    m_lastRelease = now;
    // After a time without waiting connects the bucket holds a burst at
    // most. While connects wait, a tick also keeps what it earned on top of
    // the part of a token left from the tick before, whatever the period's
    // rounding (a rate of 3/s ticks every 333 ms, each 0.999 of a token), so
    // the rate holds; only a tick that comes late (a busy loop) is cut back
    // instead of making up for the lost time at once.
    const double burst = std::max(1.0, m_perSecond / 20.0);
    const double perTick = double(period().count()) * m_perSecond / 1000.0;
    m_tokens = std::min(m_tokens + earned, waited ? std::max(burst, 1.0 + perTick) : burst);
    // `open` may queue again or clear the queue: nothing is held across it.
    while (m_tokens >= 1.0 && !m_waiting.empty()) {
        const std::uint32_t slot = m_waiting.front();
        m_waiting.pop_front();
        m_tokens -= 1.0;
        m_open(slot);
    }
    if (m_waiting.empty()) {
        m_timer->stop();
        return;
    }
    if (!m_timer->isActive())
        m_timer->startRepeating(period());
}

} // namespace pump::fleet
