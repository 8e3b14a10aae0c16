// The periodic statistics report: every 5 seconds, the text of a period
// that saw an attack is printed in cyan and the period starts afresh.
#pragma once

#include <chrono>

namespace zolt {

// Starts the report task for the life of the process.
void StartStatisticsReport(std::chrono::milliseconds period = std::chrono::seconds(5));

}  // namespace zolt
