// Captures the general log channel's lines for the lifetime of the object.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/log_manager.h"

namespace zolt::testing {

class LogCapture {
 public:
  LogCapture() : state_(std::make_shared<State>()) {
    auto s = state_;
    Log().SetOutput([s](std::string_view line) {
      std::lock_guard<std::mutex> lock(s->mu);
      s->lines.emplace_back(line);
      return true;
    });
  }
  ~LogCapture() { Log().SetOutput(Logger::Discard()); }

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->lines;
  }
  // Number of captured lines that contain text.
  int Count(const std::string& text) const {
    int n = 0;
    for (const auto& l : Lines())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_;
};

}  // namespace zolt::testing
