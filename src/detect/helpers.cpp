/*
 * Stateless linear searches over string lists and left-to-right substring scans, where counting
 * steps exactly as listing does, so the two agree.
 */
#include "detect/helpers.h"

#include <algorithm>

namespace zolt {

bool inSlice(std::string_view s, const std::vector<std::string>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

void appendUnique(std::vector<std::string>& list, std::string s) {
  if (!inSlice(s, list)) list.push_back(std::move(s));
}

std::vector<size_t> substrIndexes(std::string_view text, std::string_view sample) {
  std::vector<size_t> out;
  // An empty sample would match at p again and advance by zero, so the loop would never end.
  if (sample.empty()) return out;
  for (size_t p = text.find(sample); p != std::string_view::npos;
       p = text.find(sample, p + sample.size())) {
    out.push_back(p);
  }
  return out;
}

size_t countNonOverlapping(std::string_view text, std::string_view sample) {
  size_t n = 0;
  if (sample.empty()) return n;
  // Counting "aa" in "aaaa" finds 0, then resumes at 2, giving 2 rather than 3.
  for (size_t p = text.find(sample); p != std::string_view::npos;
       p = text.find(sample, p + sample.size())) {
    ++n;
  }
  return n;
}

bool isAllASCIILetters(std::string_view s) {
  // Bytes of a multi-byte UTF-8 character fail the test, so "é" gives false.
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return isASCIILetterByCharCode(static_cast<unsigned char>(c)); });
}

}  // namespace zolt
