#pragma once

#include <string>

// What the loop library needs from the operating system beyond its adapters:
// termination requests and the look of a numeric address. One file per
// system implements it. Not for use outside the loop library: the rest of
// the program asks EventLoop::watchTermination(), terminationRequested() and
// EventLoop::lookupHost().

namespace pump::loop::sys {

// Takes over the requests and opens the wake-up; false when the wake-up
// could not be opened (the requests then keep their default action).
// Called once.
bool install();

// Set by the request, on whatever thread or in whatever signal handler it
// arrives.
bool requested();

// The descriptor that becomes readable when a request comes in: the read
// end of a pipe on POSIX systems, of a loopback socket pair on Windows
// (whose console handler runs on a thread of its own). -1 before install().
int wakeup();

// Empties the wake-up, so that the next request wakes the loop again.
void drain();

// Whether `host` is a numeric IPv4 or IPv6 address.
bool isNumericAddress(const std::string& host);

} // namespace pump::loop::sys
