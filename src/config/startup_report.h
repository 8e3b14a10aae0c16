// The coloured start-up report: banner, routes, settings and catalogue sizes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/configuration.h"

namespace zolt {

// What the report shows of the merged sample catalogue.
struct CatalogueCounts {
  int64_t html = 0, cli = 0, sql = 0, src = 0, windows = 0;
  std::vector<std::string> exceptions;
};

// The report's text for a record (colour codes only while colours are on).
std::string StartupReport(const Configuration& c, const CatalogueCounts& counts);

// The sizes of the catalogue in force.
CatalogueCounts CurrentCatalogueCounts();

}  // namespace zolt
