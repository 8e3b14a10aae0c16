/*
 * Unpacks gzip data on demand: a read takes a new piece from the inner body only once zlib has
 * used up the last one, and returns what fits the fixed output buffer. An empty view marks the end
 * on both sides. Leftover input and the open-member flag carry over between reads.
 */
#include "http/gzip_body.h"

#include <zlib.h>

#include <array>
#include <typeinfo>

namespace zolt::http {

namespace {

class GunzipBody final : public Body {
 public:
  explicit GunzipBody(std::shared_ptr<Body> inner) : inner_(std::move(inner)) {
    // 15 is the largest window; adding 16 makes zlib accept only the gzip wrapper.
    ok_ = inflateInit2(&z_, 15 + 16) == Z_OK;
  }
  ~GunzipBody() override {
    if (ok_) inflateEnd(&z_);
  }

  boost::asio::awaitable<platform::Result<std::string_view>> Read() override {
    read_ = true;
    if (!ok_) co_return platform::Fail("gzip: cannot start decompressor");
    for (;;) {
      if (z_.avail_in == 0) {
        // Input may end only between members, so an inner body without a single byte reads as
        // empty, not as an error.
        if (innerDone_) {
          if (memberOpen_) co_return platform::Fail("unexpected EOF");
          co_return std::string_view();
        }
        auto piece = co_await inner_->Read();
        if (!piece) co_return platform::Fail(piece.error());
        if (piece->empty()) {
          innerDone_ = true;
          continue;
        }
        // Copied because one piece can take several reads to unpack, and next_in must stay valid
        // until then.
        input_ = std::string(*piece);
        z_.next_in = reinterpret_cast<Bytef*>(input_.data());
        z_.avail_in = static_cast<uInt>(input_.size());
      }
      if (!memberOpen_) {
        // A new member starts (the first, or one that follows a finished one).
        inflateReset(&z_);
        memberOpen_ = true;
      }
      z_.next_out = reinterpret_cast<Bytef*>(out_.data());
      z_.avail_out = static_cast<uInt>(out_.size());
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        memberOpen_ = false;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        co_return platform::Fail(std::string("gzip: ") + (z_.msg ? z_.msg : "invalid data"));
      }
      size_t produced = out_.size() - z_.avail_out;
      // A step that yields nothing, such as one that used only header bytes, loops on, since an
      // empty view would mean the end.
      if (produced > 0) co_return std::string_view(out_.data(), produced);
    }
  }

  std::shared_ptr<Body> UnreadSource() const { return read_ ? nullptr : inner_; }

 private:
  std::shared_ptr<Body> inner_;
  bool read_ = false;
  z_stream z_{};
  bool ok_ = false;
  bool innerDone_ = false;
  bool memberOpen_ = false;
  std::string input_;
  std::array<char, 32768> out_;
};

}  // namespace

std::shared_ptr<Body> NewGunzipBody(std::shared_ptr<Body> inner) {
  return std::make_shared<GunzipBody>(std::move(inner));
}

std::shared_ptr<Body> UnreadGunzipSource(const Body& body) {
  // GunzipBody is final: comparing types tells what a cast would, and costs
  // less than a cast in every response that is read whole.
  if (typeid(body) != typeid(GunzipBody)) return nullptr;
  return static_cast<const GunzipBody&>(body).UnreadSource();
}

}  // namespace zolt::http
