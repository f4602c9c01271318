#pragma once

#include "scenario/Report.h"
#include "scenario/Verdict.h"

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace pump::scenario {

// The report as one HTML page that opens offline (docs/report.md): the
// verdict with its reasons and every expectation's bound and figure, the
// run over time (pumps connected, records, commands and acks per second,
// faults, the records' punctuality p99 and the loop's busy share, the
// stages shaded), each reaction expectation's distribution with its bound,
// and after a merge a table of the shards. The chart library is part of
// the program; the page asks nothing of the network.
//
// The figures go into the page as JSON in a script element that is data,
// not code, and the page sets every text it shows as text: a scenario's
// names cannot become markup.
std::string htmlReport(const Report& report, const Judgement& judgement);

// The series' points the page keeps of a long run: every one up to
// `ceiling`, else the first, the last, and in each of the spans between
// them the points where `peaksA` and `peaksB` are highest, so that a spike
// of the punctuality or of the busy share is never thinned away. Rising
// indices into series of peaksA.size() points.
std::vector<std::size_t> keptPoints(std::span<const double> peaksA, std::span<const double> peaksB,
                                    std::size_t ceiling);

// How many points a time series of the page holds at most.
inline constexpr std::size_t kSeriesCeiling = 1500;

// `json` made safe inside an HTML script element: `<`, `>`, `&` and the
// line and paragraph separators (U+2028, U+2029) as \u escapes, which JSON
// reads back as the same characters.
std::string jsonForScript(std::string_view json);

} // namespace pump::scenario
