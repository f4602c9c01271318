#pragma once

#include "base/Expected.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace pump::mqtt {

// MQTT strings carry a two-byte length.
inline constexpr std::size_t kMaxStringBytes = 65535;

// Whether a text of the CONNECT (client identifier, user name, password;
// UTF-8) can be sent, and why not. The simulator speaks ASCII in the
// CONNECT, and MQTT forbids control characters in its strings (libmosquitto
// refuses them too, some of them silently). A secret is never quoted, not
// even one character of it; for it only a NUL is refused, since MQTT takes
// the password as binary data but libmosquitto takes it as a C string.
Expected<void> checkConnectText(std::string_view field, std::string_view text, bool secret);

// `text` (UTF-8) without the white space around it: U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000 and U+FEFF.
std::string_view trimWhiteSpace(std::string_view text);

// MQTT's rules for a topic filter (SUBSCRIBE): not empty, at most 65,535
// bytes, "#" only as the last level, "+" and "#" only as whole levels, no
// control characters.
bool isValidTopicFilter(std::string_view filter);

// A topic name to publish to: not empty, at most 65,535 bytes, no wildcard,
// printable ASCII only.
bool isValidTopicName(std::string_view topic);

// How a broker refused a CONNECT: the code and its meaning for the MQTT
// version spoken, e.g. "return code 2 (Connection Refused: identifier
// rejected.)" for MQTT 3.x, and "reason code 135 (0x87: Not authorized)"
// for MQTT 5, followed by the broker's reason string when it sent one
// (cut to a few hundred bytes: it is only meant for people).
std::string connackRefusal(int code, bool mqtt5, std::string_view reasonString);

// The text of a libmosquitto result code. For system-call failures the text
// comes from errno, which the caller must have saved at once: the next system
// call may overwrite it.
std::string resultText(int rc, int savedErrno);

} // namespace pump::mqtt
