// zolt: the command line and start-up.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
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

// The signals zolt acts on. They are blocked before any thread starts, so
// that every thread inherits the mask and only the signal thread takes
// them, with sigwait: what it does may take locks and wait, which a real
// signal handler never could.
sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  return set;
}

// Writes what the log channels still queue and ends the process with
// status, without unwinding: tasks of other threads may still log.
[[noreturn]] void FlushAndExit(int status) {
  zolt::Log().Flush();
  std::fflush(stdout);
  _exit(status);
}

const char* StopSignalName(int sig) {
  return sig == SIGINT ? "SIGINT" : "SIGTERM";
}

// The runtime the signals act on, once main has built it.
std::atomic<zolt::Runtime*> signalTarget{nullptr};

// SIGTERM, SIGINT: a graceful stop on a thread of its own (Run then
// returns in main, which exits), a second one cuts what is left at once, a
// third ends the process without waiting for anything (a stop held up by a
// listener still obtaining its certificates, or by a stalled log output).
// SIGHUP: reload the configuration. SIGUSR1: reopen the log files.
void SignalLoop(sigset_t set) {
  int stops = 0;
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    zolt::Runtime* runtime = signalTarget.load();
    switch (sig) {
      case SIGINT:
      case SIGTERM:
        if (!runtime) FlushAndExit(0);  // nothing runs yet that could finish
        if (++stops > 2) _exit(0);
        if (stops == 2) {
          zolt::Log().Printf("-- {}: stopping now", StopSignalName(sig));
          runtime->CutConnections();
          break;
        }
        {
          auto grace = runtime->Config()->GracePeriod;
          zolt::Log().Printf("-- {}: stopping, grace period {:g}s", StopSignalName(sig),
                             static_cast<double>(grace.count()) / 1000);
          std::thread([runtime, grace] { runtime->Stop(grace); }).detach();
        }
        break;
      case SIGHUP:
        if (runtime && stops == 0) runtime->Reload();
        break;
      case SIGUSR1:
        zolt::Log().Reopen();
        break;
      default:
        break;
    }
  }
}

void StartSignalThread() {
  // A write to a pipe or socket whose reader has gone fails with EPIPE
  // instead of ending the process (standard output may be such a pipe).
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t set = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(SignalLoop, set).detach();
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
  StartSignalThread();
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
  if (auto rules = zolt::SkipRulesInForce(*config); !rules.empty()) zolt::Log().Print(rules);
  if (auto rules = zolt::ExclusionsInForce(*config); !rules.empty()) zolt::Log().Print(rules);

  signalTarget.store(&runtime);
  // Run comes back after a stop (0), or when nothing could listen: no
  // routes, or every port failed to open (1).
  bool stopped = runtime.Run();
  FlushAndExit(stopped ? 0 : 1);
}
