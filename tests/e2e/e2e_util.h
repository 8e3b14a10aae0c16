// Helpers for the end-to-end tests: start processes, talk raw HTTP/1.1 over
// loopback, and read what a process wrote.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace zolt::e2e {

// A child process, killed when the object goes away.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::string& dir, const std::string& out,
          const std::string& err);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A TCP connection to host:port from source (any address when empty); -1
// when it cannot be made.
int Connect(const std::string& host, int port, const std::string& source);

// Waits until host:port accepts connections.
bool WaitForPort(const std::string& host, int port, std::chrono::milliseconds timeout);

struct Reply {
  bool ok = false;  // a whole status line and header block came back
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;

  // The first value of a header (name compared without regard to case).
  std::string Get(const std::string& name) const;
  std::vector<std::string> All(const std::string& name) const;
  bool Has(const std::string& name) const { return !All(name).empty(); }
};

// Sends raw bytes to host:port (from source when not empty) and reads until
// the peer closes or timeout passes. Returns what came back, parsed.
Reply Exchange(const std::string& host, int port, const std::string& request,
               const std::string& source = "",
               std::chrono::milliseconds timeout = std::chrono::seconds(15));

// Bytes received in raw form (for tests that look at what arrives before a close).
std::string ExchangeRaw(const std::string& host, int port, const std::string& request,
                        const std::string& source, std::chrono::milliseconds timeout);

Reply Parse(const std::string& raw);

// Every complete response of a connection's bytes, in order (bodies framed
// by Content-Length or chunked); *rest, when given, gets what follows them.
std::vector<Reply> ParseAll(const std::string& raw, std::string* rest = nullptr);

// Open file descriptors of a process (entries of /proc/PID/fd), -1 when
// they cannot be read.
int OpenFds(pid_t pid);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
std::string MakeTempDir();

// Lines of a backend echo body that start with "Name: ", values only.
std::vector<std::string> EchoedHeader(const std::string& body, const std::string& name);

// Number of non-overlapping occurrences of needle in text.
size_t CountOf(const std::string& text, const std::string& needle);

}  // namespace zolt::e2e
