/*
 * Checks and words the texts that pass between the client and libmosquitto: what may go into a
 * CONNECT, which topics may be used, and how refusals and result codes read in messages.
 * Session::start trims and checks the CONNECT texts before a connection is opened, while
 * subscribing and publishing check their topics just before the library call. The checks report
 * through their return value and throw nothing of their own, so the caller decides what a refusal
 * means. No state is kept between calls.
 */
#include "broker/MqttTexts.h"

#include "base/Utf8.h"

#include <mosquitto.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace pump::mqtt {

namespace {

// The code point that starts at `text[i]`, and its length in bytes; a byte
// that starts no well-formed sequence (overlong forms included) gives itself,
// length 1.
std::pair<char32_t, std::size_t> codePointAt(std::string_view text, std::size_t i)
{
    const Utf8Char c = decodeUtf8(text.substr(i));
    if (!c.valid())
        return {static_cast<unsigned char>(text[i]), 1};
    return {c.codePoint, c.length};
}

// Pads to at least four hex digits, so a tab reads U+0009; even eight digits would fit the buffer.
std::string codePointName(char32_t cp)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(cp));
    return buffer;
}

bool isControl(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

bool isWhiteSpace(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 ||
           c == 0xFEFF;
}

} // namespace

// The result is a view into `text`, not a copy, so it must not outlive the caller's string.
std::string_view trimWhiteSpace(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Utf8Char c = decodeUtf8(text.substr(begin));
        if (!c.valid() || !isWhiteSpace(c.codePoint))
            break;
        begin += c.length;
    }
    // `end` follows the last character that is not white space, so inner spaces survive: for " a b
    // " begin is 1, end moves to 2, then 4, and "a b" is left. Text of white space alone leaves
    // end equal to begin, an empty view.
    std::size_t end = begin;
    for (std::size_t i = begin; i < text.size();) {
        const Utf8Char c = decodeUtf8(text.substr(i));
        i += c.valid() ? c.length : 1;
        if (!c.valid() || !isWhiteSpace(c.codePoint))
            end = i;
    }
    return text.substr(begin, end - begin);
}

// Stops at the first offending character; an empty text passes.
Expected<void> checkConnectText(std::string_view field, std::string_view text, bool secret)
{
    const std::string what(field);
    if (text.size() > kMaxStringBytes)
        return fail("the " + what + " is longer than " + std::to_string(kMaxStringBytes) + " bytes");
    for (std::size_t i = 0; i < text.size();) {
        const auto [cp, length] = codePointAt(text, i);
        if (secret) {
            if (cp == 0)
                return fail("cannot use the " + what + ": it holds a NUL character, which cannot be sent");
            if (cp > 0x7F)
                return fail("cannot encode the " + what +
                            " of the CONNECT: it holds a character outside U+0000..U+007F");
        } else {
            // Must come before the control check, whose cast keeps only the low byte: U+0100 would
            // otherwise look like NUL. Malformed bytes end up here too, named by their byte value.
            if (cp > 0x7F)
                return fail("cannot encode the " + what + " of the CONNECT: character " + codePointName(cp) +
                            " is outside U+0000..U+007F");
            // Everything before this character was ASCII, so the byte offset plus one is also its
            // character position: 3 for the tab in "ab\tc".
            if (isControl(static_cast<unsigned char>(cp)))
                return fail("cannot use the " + what + ": character " + codePointName(cp) + " at position " +
                            std::to_string(i + 1) +
                            " is a control character, which MQTT does not allow in its strings");
        }
        i += length;
    }
    return {};
}

bool isValidTopicFilter(std::string_view filter)
{
    if (filter.empty() || filter.size() > kMaxStringBytes)
        return false;
    std::size_t levelStart = 0;
    // Runs one step past the last byte so that the end closes the final level like a slash. In
    // "a/#/b" the "#" level closes at 3, not at 5, and is refused; empty levels, as in "a//b",
    // pass this loop.
    for (std::size_t i = 0; i <= filter.size(); ++i) {
        if (i < filter.size() && filter[i] != '/') {
            // Refusing NUL here also keeps the C string handed to libmosquitto below from ending
            // early.
            if (isControl(static_cast<unsigned char>(filter[i])))
                return false;
            continue;
        }
        const std::string_view level = filter.substr(levelStart, i - levelStart);
        const bool wildcard = level.find_first_of("+#") != std::string_view::npos;
        if (wildcard && level.size() > 1)
            return false;
        if (level == "#" && i != filter.size())
            return false;
        levelStart = i + 1;
    }
    // libmosquitto's own reading of the same rules, and its UTF-8 check.
    const std::string copy(filter);
    return mosquitto_sub_topic_check(copy.c_str()) == MOSQ_ERR_SUCCESS &&
           mosquitto_validate_utf8(copy.c_str(), static_cast<int>(copy.size())) == MOSQ_ERR_SUCCESS;
}

bool isValidTopicName(std::string_view topic)
{
    if (topic.empty() || topic.size() > kMaxStringBytes)
        return false;
    // Testing single bytes is enough, as every byte of a multi-byte UTF-8 sequence is above 0x7F.
    for (const char c : topic) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '#' || c == '+' || u > 0x7F || isControl(u))
            return false;
    }
    return true;
}

std::string connackRefusal(int code, bool mqtt5, std::string_view reasonString)
{
    if (!mqtt5)
        return "return code " + std::to_string(code) + " (" + mosquitto_connack_string(code) + ")";
    char hex[8];
    // The mask keeps the code to two hex digits, which the small buffer holds.
    std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(code) & 0xFFu);
    std::string text = "reason code " + std::to_string(code) + " (" + hex + ": " + mosquitto_reason_string(code) + ")";
    if (!reasonString.empty()) {
        constexpr std::size_t limit = 300;
        // A three-byte character at offsets 299 to 301 moves the cut from 300 back to 299,
        // dropping it whole.
        std::size_t end = std::min(reasonString.size(), limit);
        // Never half a UTF-8 sequence.
        while (end < reasonString.size() && end > 0 && (static_cast<unsigned char>(reasonString[end]) & 0xC0) == 0x80)
            --end;
        text += ", reason string \"" + std::string(reasonString.substr(0, end)) +
                (end < reasonString.size() ? "...\"" : "\"");
    }
    return text;
}

// `savedErrno` matters only for MOSQ_ERR_ERRNO; for other codes it is ignored.
std::string resultText(int rc, int savedErrno)
{
    switch (rc) {
    case MOSQ_ERR_ERRNO:
        // mosquitto_strerror() would read errno again, long after the fact.
        return std::strerror(savedErrno);
    case MOSQ_ERR_KEEPALIVE:
        return "the broker did not answer the keep-alive ping in time";
    case MOSQ_ERR_CONN_LOST:
        return "the connection was lost";
    default:
        return mosquitto_strerror(rc);
    }
}

} // namespace pump::mqtt
