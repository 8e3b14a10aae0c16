// The one shared configuration of the process. A record is completed apart
// and then published in one atomic step; readers load the reference once
// per use and keep the record they got for the rest of that use (a request
// that began before a reload finishes with the record it began with).
#pragma once

#include <atomic>
#include <memory>

#include "platform/snapshot.h"
#include "config/configuration.h"

namespace zolt {

class SharedConfig {
 public:
  explicit SharedConfig(std::shared_ptr<const Configuration> initial)
      : current_(std::move(initial)) {}

  std::shared_ptr<const Configuration> Load() const {
    return current_.load(std::memory_order_acquire);
  }
  void Publish(std::shared_ptr<const Configuration> next) {
    current_.store(std::move(next), std::memory_order_release);
  }

 private:
  platform::Snapshot<const Configuration> current_;
};

}  // namespace zolt
