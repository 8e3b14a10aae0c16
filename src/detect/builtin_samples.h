// The six sample sets built into zolt, before any configuration changes
// them: "SIMPLE", "WINDOWS", "HTML", "SQL", "CLI", "SRC", in this order.
#pragma once

#include <string>
#include <vector>

namespace zolt {

struct SampleSet {
  std::string name;
  std::vector<std::string> samples;
};

// Created on first use and never changed.
const std::vector<SampleSet>& BuiltinSamples();

}  // namespace zolt
