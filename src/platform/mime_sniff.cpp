/*
 * Guesses a content type by testing the leading bytes against an ordered table of signatures.
 * DetectContentType cuts the input to its first 512 bytes, finds the first non-blank byte, then
 * walks kSigs and hands each entry to the matcher its kind selects. The first hit decides, so the
 * order of the table is part of the behaviour. The matchers keep no state and check lengths
 * themselves, so short or empty input needs no special handling by the caller.
 */
#include "platform/mime_sniff.h"

#include <cstdint>

namespace zolt::platform {

namespace {

// Vertical tab (0x0B) is left out on purpose of the table's use: MatchText treats it as a binary
// byte.
bool IsWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
// A tag name must be followed by one of these bytes to count as complete.
bool IsTT(unsigned char b) { return b == ' ' || b == '>'; }

// One table row. pat is compared in the way kind says, and mask is used by Masked rows alone,
// where it must be as long as pat. MP4 and Text rows leave pat empty because their matchers work
// from the data itself.
struct Sig {
  enum Kind { Exact, Masked, HTML, MP4, Text } kind;
  std::string_view pat;
  std::string_view mask;
  // Set for the markup rows, which may follow leading blanks; the other signatures are tested at
  // byte 0.
  bool skipWS;
  const char* ct;
};

using namespace std::string_view_literals;

// Rows are tried from top to bottom. Text has to stay last, since it accepts plain printable input
// and would otherwise hide formats such as PDF whose signature is printable. The sv suffix keeps
// embedded zero bytes, at which a plain C string would end. The AVI pattern is split in two
// literals because \x00A would be read as a single hex escape.
const Sig kSigs[] = {
    {Sig::HTML, "<!DOCTYPE HTML"sv, {}, true, "text/html; charset=utf-8"},
    {Sig::HTML, "<HTML"sv, {}, true, "text/html; charset=utf-8"},
    {Sig::HTML, "<HEAD"sv, {}, true, "text/html; charset=utf-8"},
    {Sig::HTML, "<SCRIPT"sv, {}, true, "text/html; charset=utf-8"},
    {Sig::HTML, "<IFRAME"sv, {}, true, "text/html; charset=utf-8"},
    {Sig::HTML, "<H1"sv, {}, true, "text/html; charset=utf-8"},
    {Sig::HTML, "<DIV"sv, {}, true, "text/html; charset=utf-8"},
    {Sig::HTML, "<FONT"sv, {}, true, "text/html; charset=utf-8"},
    {Sig::HTML, "<TABLE"sv, {}, true, "text/html; charset=utf-8"},
    {Sig::HTML, "<A"sv, {}, true, "text/html; charset=utf-8"},
    {Sig::HTML, "<STYLE"sv, {}, true, "text/html; charset=utf-8"},
    {Sig::HTML, "<TITLE"sv, {}, true, "text/html; charset=utf-8"},
    {Sig::HTML, "<B"sv, {}, true, "text/html; charset=utf-8"},
    {Sig::HTML, "<BODY"sv, {}, true, "text/html; charset=utf-8"},
    {Sig::HTML, "<BR"sv, {}, true, "text/html; charset=utf-8"},
    {Sig::HTML, "<P"sv, {}, true, "text/html; charset=utf-8"},
    {Sig::HTML, "<!--"sv, {}, true, "text/html; charset=utf-8"},
    {Sig::Masked, "<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, true, "text/xml; charset=utf-8"},
    {Sig::Exact, "%PDF-"sv, {}, false, "application/pdf"},
    {Sig::Exact, "%!PS-Adobe-"sv, {}, false, "application/postscript"},
    {Sig::Masked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    {Sig::Masked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    {Sig::Masked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, "text/plain; charset=utf-8"},
    {Sig::Exact, "\x00\x00\x01\x00"sv, {}, false, "image/x-icon"},
    {Sig::Exact, "\x00\x00\x02\x00"sv, {}, false, "image/x-icon"},
    {Sig::Exact, "BM"sv, {}, false, "image/bmp"},
    {Sig::Exact, "GIF87a"sv, {}, false, "image/gif"},
    {Sig::Exact, "GIF89a"sv, {}, false, "image/gif"},
    {Sig::Masked, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/webp"},
    {Sig::Exact, "\x89PNG\x0D\x0A\x1A\x0A"sv, {}, false, "image/png"},
    {Sig::Exact, "\xFF\xD8\xFF"sv, {}, false, "image/jpeg"},
    {Sig::Masked, ".snd"sv, "\xFF\xFF\xFF\xFF"sv, false, "audio/basic"},
    {Sig::Masked, "FORM\x00\x00\x00\x00AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     false, "audio/aiff"},
    {Sig::Masked, "ID3"sv, "\xFF\xFF\xFF"sv, false, "audio/mpeg"},
    {Sig::Masked, "OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/ogg"},
    {Sig::Masked, "MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "audio/midi"},
    {Sig::Masked, "RIFF\x00\x00\x00\x00" "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    {Sig::Masked, "RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     false, "audio/wave"},
    {Sig::MP4, {}, {}, false, "video/mp4"},
    {Sig::Exact, "\x1A\x45\xDF\xA3"sv, {}, false, "video/webm"},
    {Sig::Masked,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     false, "application/vnd.ms-fontobject"},
    {Sig::Exact, "\x00\x01\x00\x00"sv, {}, false, "font/ttf"},
    {Sig::Exact, "OTTO"sv, {}, false, "font/otf"},
    {Sig::Exact, "ttcf"sv, {}, false, "font/collection"},
    {Sig::Exact, "wOFF"sv, {}, false, "font/woff"},
    {Sig::Exact, "wOF2"sv, {}, false, "font/woff2"},
    {Sig::Exact, "\x1F\x8B\x08"sv, {}, false, "application/x-gzip"},
    {Sig::Exact, "PK\x03\x04"sv, {}, false, "application/zip"},
    {Sig::Exact, "Rar!\x1A\x07\x00"sv, {}, false, "application/x-rar-compressed"},
    {Sig::Exact, "Rar!\x1A\x07\x01\x00"sv, {}, false, "application/x-rar-compressed"},
    {Sig::Exact, "\x00\x61\x73\x6D"sv, {}, false, "application/wasm"},
    {Sig::Text, {}, {}, false, "text/plain; charset=utf-8"},
};

// Compares without regard to letter case and requires a terminator after the tag. For "<body>" the
// row "<B" fails, because the next byte is 'o', and the later row "<BODY" matches on '>'.
bool MatchHTML(std::string_view data, std::string_view sig) {
  // The extra byte is the terminator read after the loop.
  if (data.size() < sig.size() + 1) return false;
  for (size_t i = 0; i < sig.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(sig[i]);
    unsigned char db = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done only where the pattern has a
    // letter, so '<' and '!' must match exactly.
    if (b >= 'A' && b <= 'Z') db &= 0xDF;
    if (b != db) return false;
  }
  return IsTT(static_cast<unsigned char>(data[sig.size()]));
}

// Each data byte is masked and then compared with the pattern. A zero mask byte ignores that
// position, so the pattern must hold zero there or the row could not match; the RIFF rows skip
// their four size bytes this way.
bool MatchMasked(std::string_view data, std::string_view pat, std::string_view mask) {
  if (pat.size() != mask.size() || data.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i)
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pat[i]))
      return false;
  return true;
}

// Needs at least four bytes. Going through unsigned char prevents sign extension of bytes from
// 0x80 up.
uint32_t BigEndian32(std::string_view d) {
  return (uint32_t(static_cast<unsigned char>(d[0])) << 24) |
         (uint32_t(static_cast<unsigned char>(d[1])) << 16) |
         (uint32_t(static_cast<unsigned char>(d[2])) << 8) | uint32_t(static_cast<unsigned char>(d[3]));
}

// Reads the leading box: a four-byte size, "ftyp", then four-byte brands. It matches when one of
// the brands starts with "mp4".
bool MatchMP4(std::string_view data) {
  if (data.size() < 12) return false;
  uint32_t boxSize = BigEndian32(data);
  // The whole box must lie within the data, here at most 512 bytes. Together with the multiple of
  // four this keeps the brand reads below in range.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // A box size of 24 checks offsets 8, 16 and 20; a size of 8 or less checks nothing and fails.
  for (size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the major brand's version number
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Rejects control bytes other than tab, LF, FF, CR and ESC (0x1B). Bytes from 0x80 up pass without
// a UTF-8 check, and empty data counts as text.
bool MatchText(std::string_view data) {
  for (char c : data) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return false;
  }
  return true;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  size_t firstNonWS = 0;
  while (firstNonWS < data.size() && IsWS(static_cast<unsigned char>(data[firstNonWS]))) ++firstNonWS;
  for (const Sig& s : kSigs) {
    std::string_view d = s.skipWS ? data.substr(firstNonWS) : data;
    bool hit = false;
    switch (s.kind) {
      // substr shortens itself on short data, and the comparison then fails on length.
      case Sig::Exact: hit = d.substr(0, s.pat.size()) == s.pat; break;
      case Sig::Masked: hit = MatchMasked(d, s.pat, s.mask); break;
      case Sig::HTML: hit = MatchHTML(d, s.pat); break;
      case Sig::MP4: hit = MatchMP4(d); break;
      // Skipping the blanks cannot change the answer, because MatchText accepts each byte that
      // IsWS does.
      case Sig::Text: hit = MatchText(data.substr(firstNonWS)); break;
    }
    if (hit) return s.ct;
  }
  return "application/octet-stream";
}

}  // namespace zolt::platform
