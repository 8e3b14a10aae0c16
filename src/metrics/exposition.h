// The Prometheus text exposition format (version 0.0.4): one writer that
// turns families of samples into the text a scraper reads.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zolt::metrics {

struct Label {
  std::string_view name;
  std::string_view value;
};

// The bucket bounds of every duration histogram, in seconds.
inline constexpr std::array<double, 13> kDurationBuckets = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// A histogram as read at one moment: the observations in each bucket (not
// cumulative; one more than bounds, the last being +Inf), and their sum.
struct HistogramValues {
  std::vector<double> bounds;
  std::vector<uint64_t> counts;
  double sum = 0;
};

class Exposition {
 public:
  // Starts a family: its "# HELP" and "# TYPE" lines. type is counter,
  // gauge or histogram.
  void Family(std::string_view name, std::string_view type, std::string_view help);
  // One sample line of the current family.
  void Sample(std::string_view name, std::initializer_list<Label> labels, double value);
  void Sample(std::string_view name, const std::vector<Label>& labels, double value);
  // The _bucket lines (cumulative, "le" last among the labels), _sum and
  // _count of a histogram series.
  void Histogram(std::string_view name, const std::vector<Label>& labels,
                 const HistogramValues& values);

  const std::string& Text() const { return text_; }
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

// A label value as it stands between the quotes: backslash, double quote
// and newline escaped.
std::string EscapeLabelValue(std::string_view value);
// The text of a HELP line: backslash and newline escaped.
std::string EscapeHelp(std::string_view help);
// A sample value: integers without a fraction, "+Inf", "-Inf", "NaN",
// others in the shortest form that reads back exactly.
std::string FormatValue(double value);

}  // namespace zolt::metrics
