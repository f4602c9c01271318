#pragma once

#include <chrono>
#include <functional>

namespace pump::test {

// libmosquitto times its keep-alive with its own reading of the monotonic
// clock, in whole seconds; a test of the keep-alive rules on a manual clock
// needs that reading to follow the manual one. While a source is set, every
// reading that libmosquitto takes is the source's time (plus a fixed
// origin); every other reading in the process is the real one. Linked into a
// test program, LibmosquittoTime.cpp takes over clock_gettime() for the whole
// program, the way src/broker/WakeupPair.cpp takes over socketpair().
void setLibmosquittoTime(std::function<std::chrono::milliseconds()> source);

// Whether the calling code runs inside a call into libmosquitto: a frame of
// the library is on the stack.
bool insideLibmosquitto();

} // namespace pump::test
