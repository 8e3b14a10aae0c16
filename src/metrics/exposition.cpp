/*
 * Builds the exposition text by appending to one string, so the output order is the order of the
 * calls. A caller opens a family with Family, then adds its lines with Sample or Histogram, and at
 * the end moves the text out with Take. Both Sample overloads and Histogram end in AppendSample,
 * which applies the escaping and number format.
 */
#include "metrics/exposition.h"

#include <cmath>

#include <fmt/core.h>

namespace zolt::metrics {

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::string EscapeHelp(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  for (char c : help) {
    // A double quote stays as it is here, since help text is not enclosed in quotes.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Below 1e15 the cast fits int64_t and loses nothing. So 3.0 gives "3", while 0.0025 goes to the
  // general form below.
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    return fmt::format("{}", static_cast<int64_t>(value));
  }
  return fmt::format("{}", value);
}

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  text_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, EscapeHelp(help), name, type);
}

namespace {

// A template because the two Sample overloads pass different containers; it needs only size() and
// iteration.
template <class Labels>
void AppendSample(std::string& text, std::string_view name, const Labels& labels, double value) {
  text += name;
  // Without labels the braces are left out too: "name 5".
  if (labels.size() > 0) {
    text += '{';
    bool first = true;
    for (const Label& l : labels) {
      if (!first) text += ',';
      first = false;
      text += l.name;
      text += "=\"";
      text += EscapeLabelValue(l.value);
      text += '"';
    }
    text += '}';
  }
  text += ' ';
  text += FormatValue(value);
  text += '\n';
}

}  // namespace

void Exposition::Sample(std::string_view name, std::initializer_list<Label> labels, double value) {
  AppendSample(text_, name, labels, value);
}

void Exposition::Sample(std::string_view name, const std::vector<Label>& labels, double value) {
  AppendSample(text_, name, labels, value);
}

void Exposition::Histogram(std::string_view name, const std::vector<Label>& labels,
                           const HistogramValues& values) {
  const std::string bucket = std::string(name) + "_bucket";
  std::vector<Label> withLe = labels;
  withLe.push_back({"le", ""});
  uint64_t cumulative = 0;
  for (size_t i = 0; i < values.counts.size(); ++i) {
    // The format wants running totals: counts 2, 3, 1 with bounds 0.1 and 0.5 give le="0.1" 2,
    // le="0.5" 5 and le="+Inf" 6, and _count repeats the 6.
    cumulative += values.counts[i];
    const std::string le =
        i < values.bounds.size() ? FormatValue(values.bounds[i]) : std::string("+Inf");
    // The label only views le, which lives until the end of this round; AppendSample copies it
    // into the text before that.
    withLe.back().value = le;
    AppendSample(text_, bucket, withLe, static_cast<double>(cumulative));
  }
  AppendSample(text_, std::string(name) + "_sum", labels, values.sum);
  AppendSample(text_, std::string(name) + "_count", labels, static_cast<double>(cumulative));
}

}  // namespace zolt::metrics
