// List and text operations shared by the detector, the catalogue merge and
// the request checks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zolt {

// True when list holds a text equal to s (exact, case-sensitive).
bool inSlice(std::string_view s, const std::vector<std::string>& list);

// Appends s unless list already holds it.
void appendUnique(std::vector<std::string>& list, std::string s);

// Start positions of the non-overlapping occurrences of sample in text, in
// increasing order; each search resumes after the previous occurrence. An
// empty sample occurs nowhere.
std::vector<size_t> substrIndexes(std::string_view text, std::string_view sample);

// Number of positions substrIndexes would return.
size_t countNonOverlapping(std::string_view text, std::string_view sample);

// True when every byte is an ASCII letter (so true for "").
bool isAllASCIILetters(std::string_view s);

// True for "a" to "z" and "A" to "Z" only.
inline bool isASCIILetterByCharCode(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace zolt
