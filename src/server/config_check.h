// `zolt -t`: loads and checks a configuration file without starting
// anything, and says what would listen where.
#pragma once

#include <cstdio>
#include <string>

namespace zolt {

// Loads the file at path (writing no file and opening no port), checks the
// routes, the certificate pairs and the blacklist, and writes the findings
// and the listening plan to out. Returns the exit status: 0 when the file
// is usable, 1 with the reasons otherwise.
int CheckConfiguration(const std::string& path, std::FILE* out);

}  // namespace zolt
