// Message bodies that stream: a body hands out its bytes piece by piece as
// they arrive, so a proxied request or response never has to sit whole in
// memory. A step that needs the whole body reads it with ReadAll (bounded)
// and replaces the body with a StringBody.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/error.h"

namespace zolt::http {

class Body {
 public:
  virtual ~Body() = default;
  // The next piece of the body; an empty piece means the body has ended.
  // The piece stays valid until the next call.
  virtual boost::asio::awaitable<platform::Result<std::string_view>> Read() = 0;
};

// A body held in memory.
class StringBody : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  boost::asio::awaitable<platform::Result<std::string_view>> Read() override;

 private:
  std::string data_;
  bool done_ = false;
};

// The bytes of a body already read, then the rest of its stream (none when
// rest is null).
class ResumedBody : public Body {
 public:
  ResumedBody(std::string head, std::shared_ptr<Body> rest)
      : head_(std::move(head)), rest_(std::move(rest)) {}
  boost::asio::awaitable<platform::Result<std::string_view>> Read() override;

 private:
  std::string head_;
  std::shared_ptr<Body> rest_;
  bool headDone_ = false;
};

// Reads the rest of body; fails when it holds more than limit bytes (with
// BodyTooLarge) or when reading it fails.
const platform::Error& BodyTooLarge();
boost::asio::awaitable<platform::Result<std::string>> ReadAll(Body& body, size_t limit);

}  // namespace zolt::http
