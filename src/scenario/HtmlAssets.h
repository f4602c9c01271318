#pragma once

#include <string_view>

// The files the HTML report is made of, built into the program (the build
// writes their definitions from third_party/uplot and src/scenario/html).
namespace pump::scenario::assets {

std::string_view uplotName();    // "uPlot <version>"
std::string_view uplotJs();      // the chart library, minified
std::string_view uplotCss();     // its style sheet
std::string_view uplotLicence(); // its licence (MIT)
std::string_view pageJs();       // the page's own script
std::string_view pageCss();      // the page's own style sheet

} // namespace pump::scenario::assets
