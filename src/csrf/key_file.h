// The CSRF secret kept in a file, so that tokens outlive a restart and are
// shared by every instance that reads the same file.
#pragma once

#include <string>

#include "platform/error.h"

namespace zolt::csrf {

// The fewest characters a key file must hold.
inline constexpr size_t kMinKeyFileChars = 32;
// The characters a created key file holds (hex digits).
inline constexpr size_t kCreatedKeyChars = 64;

// Reads the key in path: its content with trailing white space removed,
// refused when shorter than kMinKeyFileChars. A file that group or others
// may read passes with a warning on the general log channel. Writes nothing.
platform::Result<std::string> ReadKeyFile(const std::string& path);

// Creates path (mode 0600, and only if it does not exist yet) holding a
// fresh random key and a newline, and returns the key. Fails with EEXIST's
// message when the file is already there.
platform::Result<std::string> CreateKeyFile(const std::string& path);

// The key of path. A missing file is an error unless createIfMissing; then
// it is created. When another process creates it at the same moment, this
// one reads that process's key once it is written: a content too short and
// without its newline is read again for up to two seconds before it is
// refused. Writes nothing unless createIfMissing.
platform::Result<std::string> LoadKeyFile(const std::string& path, bool createIfMissing);

}  // namespace zolt::csrf
