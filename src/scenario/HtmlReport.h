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

// `json` made safe inside an HTML script element: `<`, `>`, `&` and the
// line and paragraph separators (U+2028, U+2029) as \u escapes, which JSON
// reads back as the same characters.
std::string jsonForScript(std::string_view json);

} // namespace pump::scenario
