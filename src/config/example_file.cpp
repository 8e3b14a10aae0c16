/*
 * Renders a commented sample configuration around two live settings and writes it to disk, on a
 * thread that setDefaults starts and joins while the samples merge.
 */
#include <fmt/core.h>

#include "config/configuration.h"
#include "log/log_manager.h"
#include "platform/files.h"

namespace zolt {

std::string ExampleFileText(bool alwaysHTTPS, int64_t urlLength) {
  // The two placeholders are filled by position, so a literal brace added to this text must be
  // doubled. The tab indents rely on ConvertConfigText turning them into blanks, as YAML forbids
  // tabs there.
  return fmt::format(
      "README: Remove unnecessary and defaults will be used.\n"
      "README: Move this example file to \"zolt.yml\"\n"
      "README: Most of the fields are reloaded automatically.\n"
      "README: Documentation can be found here https://docs.zolt.dev/routes\n"
      "\n"
      "\n"
      "# Default=true; To disable set to false\n"
      "AlwaysHTTPS: {}\n"
      "\n"
      "# Do not allow URL requests with more than N characters\n"
      "URLLength: {}\n"
      "\n"
      "# Listenings and mapping ports (NOT auto-reloaded)\n"
      "Routes:\n"
      "\t80->localhost:8080: mydomain.zq, www.mydomain.zq\n"
      "\t443->127.0.0.1:8080: mydomain.zq, www.mydomain.zq\n"
      "\n"
      "\n"
      "# Manually creted SSL certificates if not using AutoCert option. (NOT auto-reloaded)\n"
      "Certs:\n"
      "\tmydomain.zq: /etc/ssl/mydomain.crt, /etc/ssl/private/mydomain.key\n"
      "\twww.mydomain.zq: /etc/ssl/mydomain.crt, /etc/ssl/private/mydomain.key\n"
      "\n",
      alwaysHTTPS ? "true" : "false", urlLength);
}

// startExampleWriter copies just these two fields into its snapshot; another field used here would
// show its initial value. Without routes or a URLLength, the defaults give false and 250.
std::string Configuration::String() const { return ExampleFileText(AlwaysHTTPS, URLLength); }

void Configuration::WriteToFile(const std::string& name) const {
  if (!platform::WriteFile(name, String())) return;  // silent by design
  // The message names the file that was actually written: its absolute path
  // from the working directory, where the name is resolved.
  auto where = platform::AbsPath(name);
  // If the absolute path can't be resolved, the log shows the name as given.
  Log().Printf("Config example file created: {}\n", where ? *where : name);
}

}  // namespace zolt
