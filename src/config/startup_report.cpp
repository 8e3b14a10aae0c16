/*
 * Builds the coloured start-up report as one string and writes it to the console.
 * Configuration::Print takes the sample counts from CurrentCatalogueCounts, hands them with the
 * record to StartupReport and writes the result in one call. StartupReport appends section after
 * section, with a rule between them. Some parts are painted singly; from the config file line on,
 * a colour is switched on and stays until the reset near the end, so the order of the sections
 * matters.
 */
#include "config/startup_report.h"

#include <fmt/core.h>

#include "detect/sample_catalogue.h"
#include "platform/color.h"
#include "platform/console.h"
#include "platform/gofmt.h"
#include "platform/strings.h"

namespace zolt {

namespace color = platform::color;

namespace {

const std::string kRule = std::string(80, '-') + "\n";

// The product word in block letters; every line is four spaces in and
// 22 columns wide.
const char* const kBanner[5] = {
    "▀▀▀▀█▌ ▄▀▀▀▄ █     ▀▀█▀▀",
    "  ▄▀▀  █   █ █       █  ",
    "▄▀     █   █ █       █  ",
    "█▄▄▄▄▌ ▀▄▄▄▀ █▄▄▄▄   █  ",
    " · •  ▪  ·  •  ·  ▪  . ",
};

// A lone "-" is shown as it is; any other secret gives one star per byte, so "abc" becomes "***"
// and "" stays empty.
std::string Masked(const std::string& secret) {
  if (secret == "-") return "-";
  return std::string(secret.size(), '*');
}

}  // namespace

std::string StartupReport(const Configuration& c, const CatalogueCounts& counts) {
  std::string out = kRule;

  std::string banner = "\n";
  for (int i = 0; i < 5; ++i) {
    banner += "    ";
    banner += kBanner[i];
    if (i == 0) banner += std::string("  ") + c.version;
    banner += "\n";
  }
  banner += "    \n";
  out += color::Magenta(banner);
  out += kRule;

  // Stands in for the fronts when Routes is null, so that the loop runs over nothing and the EMPTY
  // ROUTES line appears. It must outlive the reference below.
  const FrontAddrs empty;
  const FrontAddrs& fronts = c.Routes ? c.Routes->frontAddrs : empty;
  for (const auto& [front, backs] : fronts) {
    for (const auto& [back, names] : backs) {
      bool exposed = platform::HasPrefix(back, ":") || platform::HasPrefix(back, "0.0.0.0");
      auto paint = exposed ? color::Red : color::Green;
      // The addresses are padded before they are painted, since colour codes would count towards
      // the width of 14. ":443" gets ten spaces in front; a longer address is not cut.
      out += fmt::format(" [ {} ] {} [ {} ] {}\n", color::Green(fmt::format("{:>14}", front)),
                         paint("<- - - zolt - - ->"), paint(fmt::format("{:<14}", back)),
                         color::Magenta(platform::Join(names, ", ")));
    }
  }
  if (fronts.empty()) out += color::HiRed("\n EMPTY ROUTES: No routes added for zolt..\n");
  out += kRule;

  out += color::Set(color::Code::HiMagenta);
  out += fmt::format("-- {:<26} -f {} \n", "Config file", c.path);
  out += kRule;

  out += color::Set(color::Code::Magenta);
  auto flag = [](bool b) { return b ? "true" : "false"; };
  if (c.HaveSSL()) {
    out += fmt::format("-- {:<26} {} \n", "SSL* Certs (pairs)", c.Certs.size());
    out += fmt::format("-- {:<26} {} \n", "SSL* Always HTTPS", flag(c.AlwaysHTTPS));
    out += fmt::format("-- {:<26} {} \n", "SSL* Auto Cert", flag(c.AutoCert));
    out += fmt::format("-- {:<26} {} \n", "SSL* InsecureSkipVerify", flag(c.InsecureSkipVerify));
    out += kRule;
  }
  out += fmt::format("-- {:<26} {} \n", "Methods", platform::FormatList(c.Methods));
  std::vector<std::string> exts;
  for (const auto& kv : c.UploadTypes) exts.push_back(kv.first);
  out += fmt::format("-- {:<26} ({} MB) {}  \n", "Upload Size/Types", c.UploadSizeMB,
                     platform::FormatList(exts));
  out += fmt::format("-- {:<26} {} MB  \n", "Header Size", c.HeaderSizeMB);
  out += fmt::format("-- {:<26} {} Length:{} \n", "URL", c.URLPattern, c.URLLength);
  out += kRule;

  const std::pair<const char*, int64_t> sets[] = {{"HTML Samples", counts.html},
                                                  {"CLI Samples", counts.cli},
                                                  {"SQL Samples", counts.sql},
                                                  {"SRC Samples", counts.src},
                                                  {"WINDOWS Samples", counts.windows}};
  for (const auto& [label, n] : sets) out += fmt::format("-- {:<26} {:<4} \n", label, n);
  out += fmt::format("-- {:<26} {:<4} \n", "Exception Samples", counts.exceptions.size());
  size_t shown = 0;
  for (const auto& e : counts.exceptions) {
    // With 13 exceptions, ten are listed and the line after the loop says "and 3 more"; with
    // exactly ten that line is left out.
    if (shown == 10) break;
    out += fmt::format("\t[{}] \n", e);
    ++shown;
  }
  if (counts.exceptions.size() > 10)
    out += fmt::format("\t.. and {} more\n", counts.exceptions.size() - 10);
  out += kRule;

  out += fmt::format("-- {:<26} {}\n", "CSRF Secret", Masked(c.CSRFSecret));
  out += fmt::format("-- {:<26} {}\n", "CSRF Field", c.CSRFField);
  // Ends the colour switched on above; without it the last rule and whatever the terminal prints
  // next would keep it.
  out += color::Reset();
  out += kRule;
  return out;
}

CatalogueCounts CurrentCatalogueCounts() {
  CatalogueCounts counts;
  auto cat = CurrentCatalogue();
  // Without a catalogue every count stays 0 and the list empty; a single set that is not found
  // counts as 0 as well.
  if (!cat) return counts;
  auto size = [&](std::string_view name) -> int64_t {
    const SampleSet* set = cat->Find(name);
    return set ? static_cast<int64_t>(set->samples.size()) : 0;
  };
  counts.html = size("HTML");
  counts.cli = size("CLI");
  counts.sql = size("SQL");
  counts.src = size("SRC");
  counts.windows = size("WINDOWS");
  counts.exceptions = cat->Exceptions();
  return counts;
}

void Configuration::Print() const { platform::ConsoleWrite(StartupReport(*this, CurrentCatalogueCounts())); }

}  // namespace zolt
