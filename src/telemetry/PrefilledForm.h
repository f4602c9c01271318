#pragma once

#include <string_view>

// The texts the window's form is pre-filled with (UTF-8), which are also
// the defaults of --device-id, --voltage, --current, --voltage-range,
// --current-range and --interval. The numbers they read as are
// StatusRecord.h's kDefault... values; a test keeps the two in step.
namespace pump::prefilled_form {
inline constexpr std::string_view deviceId = "KTV42BD3E008817";
inline constexpr std::string_view voltageBase = "220";
inline constexpr std::string_view currentBase = "5";
inline constexpr std::string_view voltageRange = "10";
inline constexpr std::string_view currentRange = "2";
inline constexpr std::string_view reportInterval = "5";
} // namespace pump::prefilled_form
