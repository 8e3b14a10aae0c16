// The request checks over a corpus, in process: each input line is
// "category<TAB>value", the value already URL-encoded as a client sends
// it. Every value goes once as the query "/?q=value" and once as the form
// body "f=value", through CheckRequest with the configuration the proxy
// of run.py uses, and the tool writes one line per input:
//   category<TAB>query verdict<TAB>form verdict<TAB>sample
// where a verdict is 1 for blocked and sample names what blocked the query
// (else the form), as "SET:sample".
//
//   corpus_check --profile strict|balanced < lines
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "config/configuration.h"
#include "inspect/checks.h"
#include "log/log_manager.h"

namespace {

using namespace zolt;

InspectedRequest Request(std::string method, std::string path, std::string query) {
  InspectedRequest r;
  r.Method = std::move(method);
  r.Path = std::move(path);
  r.RawQuery = std::move(query);
  r.RequestURI = r.Path + (r.RawQuery.empty() ? "" : "?" + r.RawQuery);
  r.Header.Add("User-Agent", "zolt-corpus/1");
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  DetectionProfile profile = DetectionProfile::kStrict;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--profile") == 0 && i + 1 < argc) {
      const std::string p = argv[++i];
      if (p == "balanced") {
        profile = DetectionProfile::kBalanced;
      } else if (p != "strict") {
        std::cerr << "unknown profile " << p << "\n";
        return 2;
      }
    } else {
      std::cerr << "usage: corpus_check --profile strict|balanced < lines\n";
      return 2;
    }
  }
  Log().Discard();
  // The settings of run.py's zolt.yml that the checks read.
  auto config = std::make_shared<Configuration>();
  config->checkOnly = true;
  config->URLLength = 8192;
  config->Detection = profile;
  config->SetIndirectsAndDefaults();

  std::string found;
  CheckContext ctx;
  ctx.config = config;
  ctx.report = [&found](std::string_view, std::shared_ptr<InjectionDetector> d,
                        std::shared_ptr<FormSanitizer>, std::string_view) {
    if (d && found.empty()) found = d->Scope + ":" + d->Sample;
  };

  std::string line;
  while (std::getline(std::cin, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string category = line.substr(0, tab), value = line.substr(tab + 1);
    found.clear();
    InspectedRequest get = Request("GET", "/", "q=" + value);
    const bool queryBlocked = !CheckRequest(ctx, get);
    const std::string querySample = found;
    found.clear();
    InspectedRequest post = Request("POST", "/", "");
    const std::string body = "f=" + value;
    post.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    post.ContentLength = static_cast<int64_t>(body.size());
    post.Body = std::make_shared<BufferedBody>(body);
    const bool formBlocked = !CheckRequest(ctx, post);
    const std::string sample = querySample.empty() ? found : querySample;
    std::cout << category << '\t' << queryBlocked << '\t' << formBlocked << '\t' << sample << '\n';
  }
  return 0;
}
