// The periodic statistics report: every 5 seconds, the text of a period
// that saw an attack is printed in cyan and the period starts afresh.
#pragma once

#include <chrono>

namespace boost::asio {
class io_context;
}

namespace zolt {

// Starts the report as a task on io; it ends when io stops.
void StartStatisticsReport(boost::asio::io_context& io,
                           std::chrono::milliseconds period = std::chrono::seconds(5));

}  // namespace zolt
