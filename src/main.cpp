// zolt: the command line and start-up.
#include <pthread.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/configuration.h"
#include "config/findings.h"
#include "log/log_manager.h"
#include "platform/color.h"
#include "platform/fd_limit.h"
#include "report/statistics.h"
#include "server/config_check.h"
#include "server/runtime.h"

namespace {

constexpr const char* kUsage =
    "Usage of zolt:\n"
    "  -f string\n"
    "    \tLoad custom config file (default: zolt.yml) (default \"zolt.yml\")\n"
    "  -t\tTest the configuration file and exit (also --test)\n";

// The lines of requests are written by the log channels' own threads. A
// stop by SIGINT or SIGTERM first writes what is still queued, then ends
// the process as the signal would have; a second signal ends it at once.
// Called before any thread starts, so that every thread keeps the two
// signals blocked and only this one takes them.
void FlushLogsOnStop() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  std::thread([stops] {
    int sig = 0;
    if (sigwait(&stops, &sig) != 0) return;
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    zolt::Log().Flush();
    std::fflush(stdout);
    std::raise(sig);
  }).detach();
}

[[noreturn]] void UsageExit(const std::string& problem) {
  std::string text = problem.empty() ? "" : problem + "\n";
  text += kUsage;
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::exit(2);
}

struct Options {
  std::string path = zolt::kDefaultConfigFile;
  bool test = false;  // -t, --test: check the configuration and exit
};

// Parses the options the way a classic flag parser does: "-f x", "-f=x",
// "--f x", "-t", "-t=false"; parsing stops at the first non-option or
// after "--"; later arguments are ignored.
Options ParseOptions(const std::vector<std::string>& args) {
  Options options;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) break;  // "--" ends the options
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') UsageExit("bad flag syntax: " + s);
    ++i;
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") UsageExit("");
    if (name == "t" || name == "test") {
      if (!hasValue || value == "true" || value == "1") {
        options.test = true;
      } else if (value == "false" || value == "0") {
        options.test = false;
      } else {
        UsageExit("invalid boolean value \"" + value + "\" for -" + name);
      }
      continue;
    }
    if (name != "f") UsageExit("flag provided but not defined: -" + name);
    if (!hasValue) {
      if (i >= args.size()) UsageExit("flag needs an argument: -f");
      value = args[i++];
    }
    options.path = value;
  }
  return options;
}

bool WantsCheck(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--") break;
    if (a == "-t" || a == "--test" || a == "-test" || a == "--t") return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // A check of the configuration opens no log file; the options are parsed
  // properly below.
  if (WantsCheck(args)) zolt::UseConsoleOnlyLogs();
  FlushLogsOnStop();
  // Without the raise the process still runs, with fewer connections at a
  // time: nothing to report.
  (void)zolt::platform::RaiseOpenFileLimit();
  // Program initialisation: the log channels exist (and their files are
  // created) before the command line is looked at, then the statistics.
  zolt::Log();
  zolt::Stats();

  if (!args.empty() && args[0] == "--version") {
    std::printf("zolt %s\n", zolt::kVersion);
    return 0;
  }
  Options options = ParseOptions(args);
  if (options.test) {
    int status = zolt::CheckConfiguration(options.path, stdout);
    zolt::Log().Flush();
    std::fflush(stdout);
    _exit(status);
  }

  zolt::Runtime runtime(options.path);
  auto config = runtime.Config();
  if (config->IsDefaultParams()) {
    zolt::Log().Printf("{}", zolt::platform::color::Red(
                                 "Config file not found or loaded with errors. \nAbort zolt."));
    // A service manager must see the failure.
    zolt::Log().Flush();
    std::fflush(stdout);
    _exit(1);
  }
  config->Print();
  // What the file asks for but will not get, said once.
  for (const auto& w : zolt::IgnoredRoutes(*config)) zolt::Log().Print("WARN: " + w);
  for (const auto& w : zolt::InvalidBlacklistEntries(*config)) zolt::Log().Print("WARN: " + w);
  for (const auto& w : zolt::StartupWarnings(*config)) zolt::Log().Print("WARN: " + w);

  runtime.Run();
  // Only an empty route table comes back here (nothing stops the runtime
  // otherwise); the process ends without unwinding, as on the error above.
  std::fflush(stdout);
  _exit(0);
}
