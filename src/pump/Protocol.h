#pragma once

#include "base/Expected.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// What a simulated pump says on the wire and on the console, shared by the
// window, headless mode and the fleet. Texts are UTF-8.
namespace pump {

// --- Topics and identifiers of one device.
inline constexpr std::string_view kControlTopicPrefix = "pump/control/";
inline constexpr std::string_view kStatusTopicPrefix = "pump/status/";
inline constexpr std::string_view kClientIdPrefix = "hydrant_client_";
// A device's topic or identifier: `prefix` then the device id.
std::string deviceName(std::string_view prefix, std::string_view deviceId);

// Whether the client identifier made from a device identifier can be sent
// in the CONNECT, and why not: control characters, characters outside ASCII,
// too long. A position named in the reason counts within the device
// identifier, the text the user gave, not within the client identifier.
Expected<void> checkDeviceIdText(std::string_view deviceId);

// Whether a device identifier can give a working pump, and why not: what
// checkDeviceIdText() refuses, or topics that would hold an MQTT wildcard (a
// wildcard subscription takes commands meant for other pumps, and no record
// can be published).
Expected<void> checkDeviceId(std::string_view deviceId);

// Whether a twin may publish its ack on the response topic a command named
// (MQTT 5), and why not: a topic with a wildcard cannot be published to, and
// one under the control, status or online topics of pumps would feed a
// command, a fake record or a fake online state to a pump (itself or
// another). `onlinePrefix` is the twin's.
Expected<void> checkResponseTopic(std::string_view topic, std::string_view onlinePrefix);

// --- Commands on the control topic.

// The largest command a pump reads. Commands are a few words or a small JSON
// object; anything larger is refused unread, so that a huge payload is
// never copied into an ack or a console line (a twin escapes control bytes
// in its ack, six bytes for one).
inline constexpr std::size_t kMaxCommandBytes = 4096;
// How much of a refused command its console line shows.
inline constexpr std::size_t kShownCommandBytes = 64;

// The console's text for a payload of more than kMaxCommandBytes: its start
// (at most kShownCommandBytes, cut before anything that is not well-formed
// UTF-8), "…" and its size. Reads only that start.
std::string oversizedCommandText(std::string_view payload);

// The checks every command's payload passes before it is read: at most
// kMaxCommandBytes, and well-formed UTF-8 (strict: a malformed or truncated
// sequence fails, nothing is replaced; a leading byte-order mark is kept as
// part of the text).
enum class CommandPayload : std::uint8_t { Readable, TooLarge, NotUtf8 };
CommandPayload checkCommandPayload(std::string_view payload);

// The last command a plain pump was given, as its status text shows it.
enum class ShownCommand : std::uint8_t { None, On, Off, Unknown };

// "on" and "off" in any letter case; nothing is trimmed. Only the case of
// letters counts: lower-casing that yields "on" or "off" can only start from
// ASCII letters, so this works on the UTF-8 bytes.
ShownCommand interpretCommand(std::string_view text);

// --- The session as the simulator shows it.
enum class SessionStatus : std::uint8_t { Idle, Connecting, Connected, Failed, Ended };

// The status text for a session and the last command of its session.
// While connecting, the text of what came before stays: "未连接" before the
// first session, "断开连接" once an earlier client has been disconnected.
std::string_view statusText(SessionStatus session, ShownCommand command, bool earlierClientEnded);

namespace console {
inline constexpr std::string_view kConnected = "✅ MQTT 连接成功";
inline constexpr std::string_view kSubscribed = "📥 已订阅 ";
inline constexpr std::string_view kSubscriptionRefused = "❌ 订阅被拒绝: ";
inline constexpr std::string_view kReceived = "📩 收到消息: ";
inline constexpr std::string_view kReported = "📤 上报状态: ";
inline constexpr std::string_view kConnectError = "❌ 连接异常: ";
inline constexpr std::string_view kDisconnected = "🚫 MQTT 已断开";
inline constexpr std::string_view kStatus = "当前状态：";
// A twin's answer to a command.
inline constexpr std::string_view kAcked = "↩️ 应答: ";
// A twin's refusal of the response topic a command named; the reason follows.
inline constexpr std::string_view kResponseTopicRefused = "⚠️ 拒用回复主题: ";
// A retained command that this pump has already handled, delivered again by
// the broker when the pump subscribed once more.
inline constexpr std::string_view kRetainedSkipped = "⏭️ 保留指令已处理过, 不再执行: ";
// Leads the line for an error that no handler took care of.
inline constexpr std::string_view kUnhandledError = "Unhandled error: ";
} // namespace console

} // namespace pump
