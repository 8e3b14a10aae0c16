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
#include "support/test_certs.h"

namespace zolt {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::TempDir;

// The code is whatever Process::Wait returned, which the tests below expect to be -1 for a process
// still running at the timeout.
struct RunResult {
  int code;
  std::string out, err;
};

// For runs that should end by themselves within 20 seconds. The output files have relative names,
// so callers create their TempDir before calling this.
RunResult RunZolt(const std::vector<std::string>& args) {
  Process p(ZOLT_BINARY, args, "stdout.txt", "stderr.txt");
  EXPECT_TRUE(p.Started());
  int code = p.Wait(20s);
  return {code, p.Stdout(), p.Stderr()};
}

// Advances by one character after a match, so overlapping occurrences count too: "aa" is found
// twice in "aaa".
size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Any state other than FileState::Exists gives false.
bool Exists(const char* name) { return platform::StatFile(name) == platform::FileState::Exists; }

TEST(CommandLine, VersionFirstPrintsAndExits) {
  TempDir dir;
  // With --version in first place, the arguments after it have no effect, although whatever.yml
  // was never written.
  RunResult r = RunZolt({"--version", "-f", "whatever.yml"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "zolt v2.3.5\n");
  // The three log files are created even on this short path.
  for (const char* f : {"default.log", "attacks.log", "suspicious.log"}) EXPECT_TRUE(Exists(f)) << f;
  EXPECT_FALSE(Exists("example.zolt.yml"));  // the configuration was not loaded
}

TEST(CommandLine, OptionErrorsPrintUsageAndExit2) {
  // The first case shows that --version is an option error anywhere but in front. The second lacks
  // the value that -f needs.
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
  // "ignored" is not an option, so parsing ends there and the "-x" after it is no usage error: the
  // exit status is 1 for the absent file, not 2.
  RunResult r = RunZolt({"-f", "absent.yml", "ignored", "-x"});
  // A failure, for a service manager to see.
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("ERR: CONFIG: open absent.yml"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Config file not found or loaded with errors. \nAbort zolt.\n"),
            std::string::npos)
      << r.out;
  // The abort message reaches the log file as well as standard output.
  EXPECT_NE(Process::Slurp("default.log").find("Abort zolt."), std::string::npos);
}

TEST(CommandLine, EmptyRoutesEndTheProcess) {
  // Two ways to end up without a route: no Routes key at all, and a single entry that lacks the
  // arrow between front and back address.
  const char* configs[] = {"URLLength: 10\n", "Routes: {nonsense: a.example}\n"};
  for (const char* text : configs) {
    TempDir dir;
    std::ofstream("my.yml") << text;
    // Also covers the form that joins the option and its value with an equals sign.
    RunResult r = RunZolt({"-f=my.yml"});
    EXPECT_EQ(r.code, 1) << text;
    EXPECT_NE(r.out.find("ERR: Nothing to listen on. Routes empty or invalid"), std::string::npos)
        << r.out;
  }
}

TEST(CommandLine, DefaultFileNameAndRoutesKeepItRunning) {
  TempDir dir;
  // YAML itself forbids tabs as indentation, so this also checks that the loader accepts them.
  // Port 1 must be free and open to this user: a zolt that can open no listener exits with 1.
  std::ofstream("zolt.yml") << "Routes:\n\t127.0.0.1:1->127.0.0.1:2: a.example\n";
  Process p(ZOLT_BINARY, {}, "stdout.txt", "stderr.txt");
  ASSERT_TRUE(p.Started());
  // Here -1 is the wanted result: the 1.5 seconds passed without an exit.
  EXPECT_EQ(p.Wait(1500ms), -1);
  EXPECT_TRUE(p.Running());
  // An ordinary start writes the example file, which the --version run must not do.
  EXPECT_TRUE(Exists("example.zolt.yml"));
  // Stopped before its output is read, so that nothing more can be added to it.
  p.Kill();
  EXPECT_EQ(p.Stdout().find("ERR: CONFIG"), std::string::npos);
}

// Writes a certificate for name and its key, and the key of another pair.
void WritePairs() {
  auto key = testing::MakeKey();
  // An unrelated key, so a.crt together with other.key is a readable pair that does not match.
  auto other = testing::MakeKey();
  auto cert = testing::MakeCert(key.get(), "a.example", {"a.example"});
  std::ofstream("a.crt") << testing::CertPEM(cert.get());
  std::ofstream("a.key") << testing::KeyPEM(key.get());
  std::ofstream("other.key") << testing::KeyPEM(other.get());
  // Three characters, for the case that expects a CSRF key to be refused as weak.
  std::ofstream("short.key") << "abc\n";
}

// `zolt -t` checks a file and says why it would not serve, without
// starting: the exit status, and the lines an operator reads.
TEST(CommandLine, CheckModeTable) {
  const std::string kRoute = "Routes:\n  127.0.0.1:1->127.0.0.1:2: a.example\n";
  // Port 443 is what makes this front listener a TLS one; the 8443 case below shows certificates
  // going unused on another port.
  const std::string kTLSRoute = "Routes:\n  127.0.0.9:443->127.0.0.1:2: a.example\n";
  // Each string in said must occur somewhere in standard output; other output is allowed. The name
  // only labels failures.
  struct Case {
    std::string name, text;
    std::vector<std::string> args;
    int code;
    std::vector<std::string> said;
  };
  // Unknown keys and unused certificates are reported but leave the status at 0, while a value
  // that cannot be used gives 1, even beside a good route. In "nothing near" the expected text
  // ends in a newline, which proves that no suggestion follows.
  const std::vector<Case> cases = {
      {"usable", kRoute, {"-t"}, 0,
       {"listen 127.0.0.1:1 (plain HTTP)", "a.example -> 127.0.0.1:2", "test is successful"}},
      {"long option and -f", kRoute, {"--test", "-f", "zolt.yml"}, 0, {"test is successful"}},
      {"a key in the wrong case", "AlwaysHttps: false\n" + kRoute, {"-t"}, 0,
       {"unknown key \"AlwaysHttps\" (line 1) ignored; did you mean \"AlwaysHTTPS\"?"}},
      {"a misspelt list", "IP:\n  BlackList: [10.0.0.1]\n" + kRoute, {"-t"}, 0,
       {"unknown key \"IP: BlackList\" (line 2) ignored; did you mean \"IP: Blacklist\"?"}},
      {"a list outside IP", "Blacklst: [10.0.0.1]\n" + kRoute, {"-t"}, 0,
       {"did you mean \"Blacklist\" under \"IP\"?"}},
      {"nothing near", "Frobnicate: 1\n" + kRoute, {"-t"}, 0,
       {"unknown key \"Frobnicate\" (line 1) ignored\n"}},
      {"an ignored skip scope", "SkipDetection:\n  headers: x\n" + kRoute, {"-t"}, 0,
       {"SkipDetection scope \"headers\" (line 2) ignored"}},
      {"a type error", kRoute + "URLLength: lots\n", {"-t"}, 1,
       {"line 3", "(key \"URLLength\")", "test failed"}},
      {"no file", "", {"-t", "-f", "absent.yml"}, 1, {"open absent.yml", "test failed"}},
      {"no routes", "URLLength: 10\n", {"-t"}, 1, {"nothing to listen on", "test failed"}},
      {"a route without an arrow", kRoute + "  nonsense: b.example\n", {"-t"}, 1,
       {"route \"nonsense\" ignored"}},
      {"a blacklist entry that is no address", "IP:\n  Blacklist: [10.0.0.1, nohost]\n" + kRoute,
       {"-t"}, 1, {"IP Blacklist entry \"nohost\" is not an IP address"}},
      {"a missing certificate", kTLSRoute + "Certs:\n  a.example: absent.crt, a.key\n", {"-t"}, 1,
       {"Certs entry \"a.example\"", "absent.crt"}},
      {"a key of another pair", kTLSRoute + "Certs:\n  a.example: a.crt, other.key\n", {"-t"}, 1,
       {"Certs entry \"a.example\"", "test failed"}},
      {"a good pair", kTLSRoute + "Certs:\n  a.example: a.crt, a.key\n", {"-t"}, 0,
       {"listen 127.0.0.9:443 (TLS)", "a.example -> 127.0.0.1:2 (certificate from Certs)"}},
      {"certificates on a port that is not 443",
       "Routes:\n  127.0.0.1:8443->127.0.0.1:2: a.example\nCerts:\n  a.example: a.crt, a.key\n",
       {"-t"}, 0, {"WARN: Certs entry \"a.example\" is used by no TLS front listener"}},
      {"a CSRF key file to be made", kRoute + "CSRFSecret: on\nCSRFKeyFile: csrf.key\n", {"-t"}, 0,
       {"CSRFKeyFile [csrf.key] does not exist: zolt creates it when it starts"}},
      {"a weak CSRF key", kRoute + "CSRFSecret: on\nCSRFKeyFile: short.key\n", {"-t"}, 1,
       {"CSRFKeyFile: short.key", "test failed"}},
      {"an address that is no proxy", kRoute + "TrustedProxies: [10.0.0.0/8, proxy.example]\n",
       {"-t"}, 1, {"proxy.example", "test failed"}},
      {"AutoCert from loopback alone", "Routes:\n  127.0.0.9:443->127.0.0.1:2: a.example.com\n",
       {"-t"}, 0, {"WARN: AutoCert: every front listener is on a loopback address"}},
  };
  for (const auto& c : cases) {
    // A new directory for each case, so a file left by one cannot satisfy or spoil the checks of
    // the next.
    TempDir dir;
    WritePairs();
    // An empty text means that no configuration file is written, as "no file" needs.
    if (!c.text.empty()) std::ofstream("zolt.yml") << c.text;
    RunResult r = RunZolt(c.args);
    EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.out;
    for (const auto& line : c.said) {
      EXPECT_NE(r.out.find(line), std::string::npos) << c.name << ": " << line << "\n" << r.out;
    }
    // A check writes nothing: no log file, no example file.
    for (const char* f :
         {"default.log", "attacks.log", "suspicious.log", "example.zolt.yml", "csrf.key"}) {
      // csrf.key is in the list because check mode only announces that key file; creating it is
      // left to a real start.
      EXPECT_FALSE(Exists(f)) << c.name << ": " << f;
    }
  }
}

// The same findings at a real start, said once on the general channel.
TEST(CommandLine, StartUpSaysWhatTheFileAsksForButWillNotGet) {
  TempDir dir;
  WritePairs();
  // Three findings in one file: a certificate with no TLS listener to use it, a key in the wrong
  // case, and a skip rule that should be reported as FORM:message.
  std::ofstream("zolt.yml")
      << "Routes:\n  127.0.0.1:1->127.0.0.1:2: a.example\nCerts:\n  a.example: a.crt, a.key\n"
         "AlwaysHttps: false\nSkipDetection:\n  posts: message\n";
  Process p(ZOLT_BINARY, {}, "stdout.txt", "stderr.txt");
  ASSERT_TRUE(p.Started());
  // Polled for up to 5 seconds, 500 rounds of 10 ms. Waiting for the last line means the earlier
  // ones are already in the log when they are counted.
  std::string log;
  // The skip rules are said last.
  for (int i = 0; i < 500 && log.find("-- Skip rules") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    log = Process::Slurp("default.log");
  }
  ASSERT_TRUE(p.Running()) << p.Stdout();
  // An exact count, since a finding repeated by a second pass over the configuration would be as
  // wrong as a missing one.
  EXPECT_EQ(CountOf(log, "WARN: Certs entry \"a.example\" is used by no TLS front listener"), 1u)
      << log;
  EXPECT_EQ(CountOf(log, "did you mean \"AlwaysHTTPS\"?"), 1u) << log;
  EXPECT_EQ(CountOf(log, "-- Skip rules in force: not scanned: FORM:message; not sanitized: none"),
            1u)
      << log;
}

// A socket listening on 127.0.147.1:port, as another program would hold
// it; closed when the object goes.
class PortTaken {
 public:
  explicit PortTaken(int port) {
    // Close-on-exec keeps the descriptor out of the zolt process started later, so the port is
    // held by this object alone.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.147.1", &a.sin_addr);
    // Stops at the first call that fails. A constructor cannot use ASSERT macros, so the outcome
    // is kept for the test to assert through ok().
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::listen(fd_, 4) == 0;
  }
  // The descriptor is closed even when bind or listen failed after the socket was made.
  ~PortTaken() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Tries one connection and drops it without sending anything. False covers every failure, so
// callers poll while zolt is still starting.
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
  // Must be held before zolt starts and until it has ended, or the bind under test would succeed.
  PortTaken taken(18745);
  ASSERT_TRUE(taken.ok());
  std::ofstream("zolt.yml") << "Routes:\n\t127.0.147.1:18745->127.0.147.2:18746: a.example\n";
  RunResult r = RunZolt({});
  EXPECT_EQ(r.code, 1);
  // The expected text stops after "bind: " because the reason that follows is worded by the
  // system.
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
  // The first route's port is held by taken and the second's is free, so exactly one of the two
  // listeners can open.
  std::ofstream("zolt.yml") << "Routes:\n"
                               "\t127.0.147.1:18748->127.0.147.2:18746: a.example\n"
                               "\t127.0.147.1:18747->127.0.147.2:18746: b.example\n";
  Process p(ZOLT_BINARY, {}, "stdout.txt", "stderr.txt");
  ASSERT_TRUE(p.Started());
  bool accepts = false;
  // The assignment inside the condition ends the loop at the first successful connection and keeps
  // the last outcome for the check below. The limit is about 10 seconds, 500 rounds of 20 ms.
  for (int i = 0; i < 500 && !(accepts = Accepts(18747)); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(accepts);
  // The failed listener must not bring the process down later either, so it is watched for another
  // 1.5 seconds.
  EXPECT_EQ(p.Wait(1500ms), -1);
  EXPECT_TRUE(p.Running());
  EXPECT_EQ(p.Stdout().find("listen tcp 127.0.147.1:18747"), std::string::npos) << p.Stdout();
  EXPECT_NE(p.Stdout().find("ERR: Can't start listening. listen tcp 127.0.147.1:18748"),
            std::string::npos)
      << p.Stdout();
  // Stopped by a signal, it exits cleanly.
  ASSERT_EQ(::kill(p.Pid(), SIGTERM), 0);
  // Status 0 means that zolt handled SIGTERM and left by itself within 10 seconds.
  EXPECT_EQ(p.Wait(10s), 0);
}

// A proxy holds a descriptor per client and per backend connection: started
// under the customary low soft limit, it takes what the hard limit allows.
TEST(CommandLine, OpenFileLimitRaisedToTheHardLimit) {
  // The child inherits this hard limit, so the test's own value is the one zolt should reach.
  struct rlimit lim {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max <= 64) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  TempDir dir;
  std::ofstream("zolt.yml") << "Routes:\n\t127.0.0.1:1->127.0.0.1:2: a.example\n";
  // The argument after the script becomes $0, so the shell runs the zolt binary. -S lowers only
  // the soft limit, and exec keeps the process id, so p.Pid() is zolt's own.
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
  // The body is empty on purpose: the loop leaves the matching row in line.
  while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
  }
  // The row's label contains spaces, so it is cut off by length; the two numbers after it are the
  // soft and the hard limit, in that order.
  std::istringstream fields(line.substr(std::string("Max open files").size()));
  uint64_t soft = 0, hard = 0;
  fields >> soft >> hard;
  // The hard limit must be unchanged, so that the equality below shows the soft one raised from 64
  // and not the hard one lowered.
  EXPECT_EQ(hard, lim.rlim_max) << line;
  EXPECT_EQ(soft, hard) << line;
}

}  // namespace
}  // namespace zolt
