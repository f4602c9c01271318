#pragma once

#include "base/Expected.h"
#include "scenario/Report.h"
#include "scenario/Verdict.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pump::scenario {

// A report's file as JSON (docs/report.md): written by a run and by merge,
// read by merge.

// The layout of the report's JSON: its "report" member, what a reader
// checks first.
inline constexpr int kReportFormat = 1;

// The largest report read: data, not settings, so larger than a settings
// file may be, but never without bound. A file is refused by its size
// before any of it is read.
inline constexpr std::uint64_t kReportLimitBytes = std::uint64_t(256) << 20;

// How deeply a report's arrays and objects may nest: a report written by
// this program nests six deep.
inline constexpr std::size_t kReportDepthLimit = 16;

// The report as JSON, with the judgement written beside the figures for
// people and tools that only read; readReport() ignores it.
std::string reportJson(const Report& report, const Judgement& judgement);

// A report from its JSON text; `name` (its file's name) only names it in
// messages. Strict JSON (RFC 8259) without duplicate keys, at most
// kReportLimitBytes and kReportDepthLimit deep. Refuses a text that is not
// such a report, or one whose figures contradict each other. A shard's
// series and busy shares longer than kSeriesCeiling are thinned as they are
// read (Series.h), so that reading takes memory for the report's other
// figures only.
Expected<Report> readReport(std::string_view json, const std::string& name);

} // namespace pump::scenario
