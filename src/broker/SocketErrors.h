#pragma once

#include <QString>

namespace pump {

// The text of a libmosquitto result code. For system-call failures the
// text comes from errno, which the caller must have saved at once: the next
// system call may overwrite it.
QString mosquittoErrorText(int rc, int savedErrno);

} // namespace pump
