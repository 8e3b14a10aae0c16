/*
 * Runs servers as child processes and exchanges raw HTTP/1.1 bytes with them over IPv4 sockets, so
 * that a test sees exactly what arrived. Connect underlies both WaitForPort and ExchangeRaw;
 * Exchange passes the bytes of the latter to Parse. Parse reads one response and takes what
 * follows its head as the body, while ParseAll uses it on heads alone and lets ReadBody find where
 * each body ends. Failures come back as values (-1, false, an empty string, a Reply with ok
 * false), so callers have to check them.
 */
#include "e2e_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace zolt::e2e {

namespace {

std::string Lower(std::string s) {
  // Without the cast a byte above 127 could reach tolower as a negative value, which is undefined.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

int Connect(const std::string& host, int port, const std::string& source) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!source.empty()) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &src.sin_addr);
    // The port in src is still 0, so the kernel picks a free one and only the source address is
    // fixed.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &dst.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Process::Process(const std::vector<std::string>& argv, const std::string& dir,
                 const std::string& out, const std::string& err) {
  // A failed fork leaves -1 here, which the destructor skips.
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test that is killed (a time-out) must not leave servers holding
    // the addresses the next run needs.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Comes before the opens and the exec, so relative paths in out, err and argv resolve against
    // dir.
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) _exit(127);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process, which would otherwise run or be flushed twice.
    _exit(127);
  }
}

// Waiting after the kill reaps the child, so no zombie is left and its listening sockets are
// closed before the caller goes on.
Process::~Process() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Each try is a real connection, closed at once without a byte sent, so the server sees one empty
// connection before the test's own.
bool WaitForPort(const std::string& host, int port, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    int fd = Connect(host, port, "");
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string ExchangeRaw(const std::string& host, int port, const std::string& request,
                        const std::string& source, std::chrono::milliseconds timeout) {
  int fd = Connect(host, port, source);
  if (fd < 0) return "";
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse before reading everything
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    // Recomputed each round, so timeout bounds the whole read and a peer that trickles bytes
    // cannot extend it. On expiry the bytes received so far are still returned.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return raw;
}

Reply Parse(const std::string& raw) {
  Reply r;
  auto end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return r;
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 200 OK" the code is the three characters from offset 9.
  r.status = std::atoi(line.substr(9, 3).c_str());
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  r.body = raw.substr(end + 4);
  // Decoding keeps whatever chunks arrived, and ok is set even if the body was cut short. For
  // "5\r\nhello\r\n0\r\n\r\n" the first eol is 1, the data starts at 3 and pos moves to 10, where
  // size 0 ends the loop.
  if (Lower(r.Get("Transfer-Encoding")) == "chunked") {
    std::string decoded;
    size_t pos = 0;
    for (;;) {
      auto eol = r.body.find("\r\n", pos);
      if (eol == std::string::npos) break;
      size_t size = std::strtoul(r.body.substr(pos, eol - pos).c_str(), nullptr, 16);
      if (size == 0) break;
      decoded += r.body.substr(eol + 2, size);
      pos = eol + 2 + size + 2;
    }
    r.body = decoded;
  }
  r.ok = true;
  return r;
}

namespace {

// Frames the body of r, whose head ended at next; false when incomplete.
bool ReadBody(const std::string& raw, Reply& r, size_t& next) {
  // These statuses never carry a body, whatever their headers say, so next stays at the end of the
  // head.
  if (r.status / 100 == 1 || r.status == 204 || r.status == 304) return true;
  if (Lower(r.Get("Transfer-Encoding")) == "chunked") {
    for (;;) {
      const size_t eol = raw.find("\r\n", next);
      if (eol == std::string::npos) return false;
      const size_t size = std::strtoul(raw.substr(next, eol - next).c_str(), nullptr, 16);
      next = eol + 2;
      if (size == 0) {
        // The last chunk counts as complete only when the blank line follows it directly.
        if (raw.compare(next, 2, "\r\n") != 0) return false;
        next += 2;
        return true;
      }
      if (raw.size() < next + size + 2) return false;
      r.body += raw.substr(next, size);
      next += size + 2;
    }
  }
  if (r.Has("Content-Length")) {
    const size_t size = std::strtoul(r.Get("Content-Length").c_str(), nullptr, 10);
    if (raw.size() < next + size) return false;
    r.body = raw.substr(next, size);
    next += size;
    return true;
  }
  // With neither kind of framing the body runs until the close, so it takes all remaining bytes.
  r.body = raw.substr(next);
  next = raw.size();
  return true;
}

}  // namespace

std::vector<Reply> ParseAll(const std::string& raw, std::string* rest) {
  std::vector<Reply> out;
  size_t pos = 0;
  for (;;) {
    const size_t end = raw.find("\r\n\r\n", pos);
    if (end == std::string::npos) break;
    // Parse gets the head only, so r.body starts empty and ReadBody can append to it. pos moves on
    // only after a complete body, which makes *rest begin at the head of an unfinished response.
    Reply r = Parse(raw.substr(pos, end + 4 - pos));
    size_t next = end + 4;
    if (!r.ok || !ReadBody(raw, r, next)) break;
    out.push_back(std::move(r));
    pos = next;
  }
  if (rest) *rest = raw.substr(pos);
  return out;
}

int OpenFds(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    ++n;
  }
  // An error partway through the walk also gives -1 rather than a partial count.
  return ec ? -1 : n;
}

Reply Exchange(const std::string& host, int port, const std::string& request,
               const std::string& source, std::chrono::milliseconds timeout) {
  return Parse(ExchangeRaw(host, port, request, source, timeout));
}

// An absent header and an empty one both give ""; Has tells them apart.
std::string Reply::Get(const std::string& name) const {
  auto all = All(name);
  return all.empty() ? "" : all.front();
}

std::vector<std::string> Reply::All(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (Lower(k) == Lower(name)) out.push_back(v);
  }
  return out;
}

// A file that cannot be opened reads as empty, so callers can poll for one that does not exist
// yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string MakeTempDir() {
  std::string tmpl = "/tmp/zolt-e2e-XXXXXX";
  // mkdtemp writes the chosen name over the X's, hence the mutable buffer.
  char* dir = ::mkdtemp(tmpl.data());
  return dir ? std::string(dir) : std::string();
}

std::vector<std::string> EchoedHeader(const std::string& body, const std::string& name) {
  std::vector<std::string> out;
  std::istringstream in(body);
  std::string line;
  std::string prefix = Lower(name) + ": ";
  while (std::getline(in, line)) {
    // The name is matched without regard to case, but the value is cut from the original line and
    // keeps its case.
    if (Lower(line.substr(0, prefix.size())) == prefix) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

// The search resumes after each match, so "aa" occurs twice in "aaaa", not three times. needle
// must not be empty, or the position would never advance.
size_t CountOf(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

}  // namespace zolt::e2e
