/*
 * Implements bodies that start from bytes in memory and a bounded reader for any body; all of them
 * rely on an empty piece meaning the end.
 */
#include "http/body.h"

namespace zolt::http {

boost::asio::awaitable<platform::Result<std::string_view>> StringBody::Read() {
  if (done_) co_return std::string_view();
  done_ = true;
  co_return std::string_view(data_);
}

const platform::Error& BodyTooLarge() {
  static const int identity = 0;
  static const platform::Error err = platform::Error::Sentinel("body too large", &identity);
  return err;
}

boost::asio::awaitable<platform::Result<std::string>> ReadAll(Body& body, size_t limit) {
  std::string out;
  for (;;) {
    auto piece = co_await body.Read();
    if (!piece) co_return platform::Fail(piece.error());
    if (piece->empty()) co_return out;
    // Checked before appending, so out never exceeds limit; exactly limit bytes still pass.
    if (out.size() + piece->size() > limit) co_return platform::Fail(BodyTooLarge());
    out.append(*piece);
  }
}

boost::asio::awaitable<platform::Result<std::string_view>> ResumedBody::Read() {
  if (!headDone_) {
    headDone_ = true;
    // An empty head must not be handed out: the reader would take it for the end and miss rest_.
    if (!head_.empty()) co_return std::string_view(head_);
  }
  if (!rest_) co_return std::string_view();
  auto piece = co_await rest_->Read();
  co_return piece;
}

}  // namespace zolt::http
