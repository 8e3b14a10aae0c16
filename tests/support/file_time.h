// Test helper: files with a chosen modification time, for the watcher.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace zolt::testing {

// Writes the file and gives it a modification time offset seconds from now.
inline void WriteWithTime(const std::string& text, int offset, const char* path = "zolt.yml") {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec += offset;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path, times, 0), 0);
}

}  // namespace zolt::testing
