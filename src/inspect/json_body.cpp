/*
 * Walks the document once with Boost.JSON's event parser instead of building a value tree. The
 * handler keeps a stack with one frame per open container, and when a key or string is complete it
 * stores the decoded text with a path rendered from that stack. Each value that ends moves the
 * enclosing array to its next index, so the path has to be taken before that step. The texts leave
 * the handler only after the parse and the check for trailing data have both succeeded.
 */
#include "inspect/json_body.h"

#include <boost/json/basic_parser_impl.hpp>

#include "platform/strings.h"

namespace zolt {

namespace {

namespace json = boost::json;

// Collects keys and strings with their paths while the parser walks the
// document; a frame per open array or object.
class TextCollector {
 public:
  // The parser requires these four limits of its handler; at the largest size_t they never stop
  // it, which leaves nesting depth as the one limit set here.
  static constexpr size_t max_object_size = size_t(-1);
  static constexpr size_t max_array_size = size_t(-1);
  static constexpr size_t max_key_size = size_t(-1);
  static constexpr size_t max_string_size = size_t(-1);

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) {
    open(true);
    return true;
  }
  bool on_array_end(size_t, json::error_code&) {
    close();
    return true;
  }
  bool on_object_begin(json::error_code&) {
    open(false);
    return true;
  }
  bool on_object_end(size_t, json::error_code&) {
    close();
    return true;
  }
  // A string may come in several pieces, for instance around an escape; they gather in part_ until
  // on_string brings the last one.
  bool on_string_part(json::string_view s, size_t, json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, size_t, json::error_code&) {
    part_.append(s.data(), s.size());
    texts_.push_back({path(), std::move(part_)});
    part_.clear();
    value();
    return true;
  }
  bool on_key_part(json::string_view s, size_t, json::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, size_t, json::error_code&) {
    part_.append(s.data(), s.size());
    // The key goes into the frame before path() runs, so a key and its value get the same path.
    frames_.back().key = std::move(part_);
    part_.clear();
    texts_.push_back({path(), frames_.back().key});
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(int64_t, json::string_view, json::error_code&) { return value(); }
  bool on_uint64(uint64_t, json::string_view, json::error_code&) { return value(); }
  bool on_double(double, json::string_view, json::error_code&) { return value(); }
  bool on_bool(bool, json::error_code&) { return value(); }
  bool on_null(json::error_code&) { return value(); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  std::vector<JSONText> take() { return std::move(texts_); }

 private:
  struct Frame {
    bool array = false;
    size_t index = 0;  // of the next element, in an array
    std::string key;   // of the current member, in an object
  };

  void open(bool array) {
    // The container itself is an element of the one it is in.
    frames_.push_back({array, 0, {}});
  }
  // The frame is popped first, so value() counts the closed container in its parent: in
  // [["a"],"b"] the texts get "[0][0]" and "[1]".
  void close() {
    frames_.pop_back();
    value();
  }
  // A value has ended: the array it is in moves on to its next element.
  bool value() {
    if (!frames_.empty() && frames_.back().array) ++frames_.back().index;
    return true;
  }
  std::string path() const {
    if (frames_.empty()) return "$";
    std::string p;
    // For {"items":["a",{"id":"b"}]} this gives "items", "items[0]", "items[1].id" and again
    // "items[1].id".
    for (const auto& f : frames_) {
      if (f.array) {
        p += '[';
        p += std::to_string(f.index);
        p += ']';
      } else {
        if (!p.empty()) p += '.';
        // A member without a name still has a path to show.
        p += f.key.empty() ? std::string_view("\"\"") : std::string_view(f.key);
      }
      if (p.size() > kMaxJSONPathBytes) break;
    }
    if (p.size() > kMaxJSONPathBytes) {
      // 253 bytes and the three dots make exactly kMaxJSONPathBytes.
      p.resize(kMaxJSONPathBytes - 3);
      p += "...";
    }
    return p;
  }

  std::vector<Frame> frames_;
  std::vector<JSONText> texts_;
  std::string part_;
};

}  // namespace

JSONBody ReadJSONBody(std::string_view body) {
  json::parse_options opts;
  opts.max_depth = kMaxJSONDepth;
  opts.allow_comments = true;
  opts.allow_trailing_commas = true;
  opts.allow_invalid_utf8 = true;
  json::basic_parser<TextCollector> parser(opts);
  json::error_code ec;
  // False says that no more input follows, so a document cut short is an error, and a number at
  // the very end counts as finished.
  const size_t used = parser.write_some(false, body.data(), body.size(), ec);
  JSONBody out;
  if (!ec && used < body.size()) {
    // Only white space may follow the document.
    if (!platform::TrimSpace(body.substr(used)).empty()) ec = json::error::extra_data;
  }
  if (ec) {
    out.outcome = ec == json::error::too_deep ? JSONBody::kTooDeep : JSONBody::kInvalid;
    out.error = ec.message();
    return out;
  }
  out.outcome = JSONBody::kRead;
  out.texts = parser.handler().take();
  return out;
}

bool IsJSONContentType(std::string_view contentType) {
  std::string type = platform::ToLowerASCII(platform::TrimSpace(contentType.substr(0, contentType.find(';'))));
  if (type == "application/json") return true;
  const size_t slash = type.find('/');
  // The subtype needs at least one character before "+json": "application/+json" has 17 characters
  // with its slash at 11, and 17 > 17 fails.
  return slash != std::string::npos && slash > 0 && type.size() > slash + 1 + 5 &&
         type.ends_with("+json");
}

}  // namespace zolt
