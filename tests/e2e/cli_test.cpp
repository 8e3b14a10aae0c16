// The command line and start-up, run against the real binary.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zolt {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::TempDir;

struct RunResult {
  int code;
  std::string out, err;
};

RunResult RunZolt(const std::vector<std::string>& args) {
  Process p(ZOLT_BINARY, args, "stdout.txt", "stderr.txt");
  EXPECT_TRUE(p.Started());
  int code = p.Wait(20s);
  return {code, p.Stdout(), p.Stderr()};
}

bool Exists(const char* name) { return platform::StatFile(name) == platform::FileState::Exists; }

TEST(CommandLine, VersionFirstPrintsAndExits) {
  TempDir dir;
  RunResult r = RunZolt({"--version", "-f", "whatever.yml"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "zolt v2.3.5\n");
  for (const char* f : {"default.log", "attacks.log", "suspicious.log"}) EXPECT_TRUE(Exists(f)) << f;
  EXPECT_FALSE(Exists("example.zolt.yml"));  // the configuration was not loaded
}

TEST(CommandLine, OptionErrorsPrintUsageAndExit2) {
  const std::vector<std::vector<std::string>> cases = {
      {"-f", "x.yml", "--version"}, {"-f"}, {"-h"}, {"-help"}, {"--help"}, {"-x"}, {"---f", "a"},
  };
  for (const auto& args : cases) {
    TempDir dir;
    RunResult r = RunZolt(args);
    EXPECT_EQ(r.code, 2) << args[0];
    EXPECT_NE(r.err.find("-f"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Load custom config file (default: zolt.yml)"), std::string::npos);
    EXPECT_NE(r.err.find("zolt.yml"), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
}

TEST(CommandLine, MissingConfigurationAborts) {
  TempDir dir;
  RunResult r = RunZolt({"-f", "absent.yml", "ignored", "-x"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("ERR: CONFIG: open absent.yml"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Config file not found or loaded with errors. \nAbort zolt.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(Process::Slurp("default.log").find("Abort zolt."), std::string::npos);
}

TEST(CommandLine, EmptyRoutesEndTheProcess) {
  const char* configs[] = {"URLLength: 10\n", "Routes: {nonsense: a.example}\n"};
  for (const char* text : configs) {
    TempDir dir;
    std::ofstream("my.yml") << text;
    RunResult r = RunZolt({"-f=my.yml"});
    EXPECT_EQ(r.code, 1) << text;
    EXPECT_NE(r.out.find("ERR: Nothing to listen on. Routes empty or invalid"), std::string::npos)
        << r.out;
  }
}

TEST(CommandLine, DefaultFileNameAndRoutesKeepItRunning) {
  TempDir dir;
  std::ofstream("zolt.yml") << "Routes:\n\t127.0.0.1:1->127.0.0.1:2: a.example\n";
  Process p(ZOLT_BINARY, {}, "stdout.txt", "stderr.txt");
  ASSERT_TRUE(p.Started());
  EXPECT_EQ(p.Wait(1500ms), -1);
  EXPECT_TRUE(p.Running());
  EXPECT_TRUE(Exists("example.zolt.yml"));
  p.Kill();
  EXPECT_EQ(p.Stdout().find("ERR: CONFIG"), std::string::npos);
}

// A socket listening on 127.0.147.1:port, as another program would hold
// it; closed when the object goes.
class PortTaken {
 public:
  explicit PortTaken(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.147.1", &a.sin_addr);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::listen(fd_, 4) == 0;
  }
  ~PortTaken() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.147.1", &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A service manager must see a process that serves nothing as failed.
TEST(CommandLine, NothingCouldListenExits1) {
  TempDir dir;
  PortTaken taken(18745);
  ASSERT_TRUE(taken.ok());
  std::ofstream("zolt.yml") << "Routes:\n\t127.0.147.1:18745->127.0.147.2:18746: a.example\n";
  RunResult r = RunZolt({});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("ERR: Can't start listening. listen tcp 127.0.147.1:18745: bind: "),
            std::string::npos)
      << r.out;
  // Written before the exit: the log file has it as well.
  EXPECT_NE(Process::Slurp("default.log").find("ERR: Can't start listening."), std::string::npos);
}

TEST(CommandLine, OneListenerOpenKeepsItRunning) {
  TempDir dir;
  PortTaken taken(18748);
  ASSERT_TRUE(taken.ok());
  std::ofstream("zolt.yml") << "Routes:\n"
                               "\t127.0.147.1:18748->127.0.147.2:18746: a.example\n"
                               "\t127.0.147.1:18747->127.0.147.2:18746: b.example\n";
  Process p(ZOLT_BINARY, {}, "stdout.txt", "stderr.txt");
  ASSERT_TRUE(p.Started());
  bool accepts = false;
  for (int i = 0; i < 500 && !(accepts = Accepts(18747)); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(accepts);
  EXPECT_EQ(p.Wait(1500ms), -1);
  EXPECT_TRUE(p.Running());
  EXPECT_EQ(p.Stdout().find("listen tcp 127.0.147.1:18747"), std::string::npos) << p.Stdout();
  EXPECT_NE(p.Stdout().find("ERR: Can't start listening. listen tcp 127.0.147.1:18748"),
            std::string::npos)
      << p.Stdout();
  // Stopped by a signal, it exits cleanly.
  ASSERT_EQ(::kill(p.Pid(), SIGTERM), 0);
  EXPECT_EQ(p.Wait(10s), 0);
}

// A proxy holds a descriptor per client and per backend connection: started
// under the customary low soft limit, it takes what the hard limit allows.
TEST(CommandLine, OpenFileLimitRaisedToTheHardLimit) {
  struct rlimit lim {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max <= 64) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  TempDir dir;
  std::ofstream("zolt.yml") << "Routes:\n\t127.0.0.1:1->127.0.0.1:2: a.example\n";
  Process p("/bin/sh", {"-c", "ulimit -Sn 64 && exec \"$0\"", ZOLT_BINARY}, "stdout.txt",
            "stderr.txt");
  ASSERT_TRUE(p.Started());
  // The start-up report on standard output: zolt runs (sh has made way).
  for (int i = 0; i < 1000 && p.Stdout().find("Config file") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(p.Running()) << p.Stdout();
  std::ifstream limits("/proc/" + std::to_string(p.Pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
  }
  std::istringstream fields(line.substr(std::string("Max open files").size()));
  uint64_t soft = 0, hard = 0;
  fields >> soft >> hard;
  EXPECT_EQ(hard, lim.rlim_max) << line;
  EXPECT_EQ(soft, hard) << line;
}

}  // namespace
}  // namespace zolt
