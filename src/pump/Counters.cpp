/*
 * Counts one ack's duration under the first bound that is not below it.
 */
#include "pump/Counters.h"

namespace pump {

void Counters::countAck(std::uint64_t micros)
{
    std::size_t bucket = 0;
    while (bucket < kAckBucketMicros.size() && micros > kAckBucketMicros[bucket])
        ++bucket;
    ++ackMicros[bucket];
    ackMicrosSum += micros;
}

} // namespace pump
