#include "fleet/ConnectRate.h"

#include <algorithm>
#include <cmath>

namespace pump::fleet {

ConnectRate::ConnectRate(loop::EventLoop& loop, double perSecond, std::function<void(std::uint32_t)> open)
    : m_loop(loop), m_perSecond(perSecond), m_open(std::move(open)), m_timer(loop.createTimer([this] { release(); }))
{}

void ConnectRate::start(std::chrono::milliseconds now)
{
    m_lastRelease = now;
    m_tokens = 1.0;
}

void ConnectRate::push(std::uint32_t slot)
{
    m_waiting.push_back(slot);
    if (!m_timer->isActive())
        release();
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

void ConnectRate::release()
{
    const std::chrono::milliseconds now = m_loop.now();
    m_tokens = std::min(m_tokens + double((now - m_lastRelease).count()) * m_perSecond / 1000.0,
                        std::max(1.0, m_perSecond / 20.0));
    m_lastRelease = now;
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
