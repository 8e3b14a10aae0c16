/*
 * Runs byte strings through DetectContentType and compares the media type it picks. Signatures,
 * leading blanks and control bytes all take part in the choice, and input that matches nothing is
 * plain text or a binary stream. The last test pins how much of the input is examined.
 */
#include <gtest/gtest.h>

#include "platform/mime_sniff.h"

namespace zolt::platform {
namespace {

TEST(MimeSniff, Signatures) {
  using namespace std::string_literals;
  // The video row splits its literal after \x18 because the f of ftyp is a hex digit and would be
  // read as part of the escape. The LP row puts 34 zero bytes first, as that signature is not at
  // the start of the data.
  struct Case {
    std::string data;
    const char* want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"Hello, world\n", "text/plain; charset=utf-8"},
      {"\x01\x02binary", "application/octet-stream"},
      {"  \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<html", "text/plain; charset=utf-8"},  // no terminating byte
      {"<p class=x>", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},
      {"\t<?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {" %PDF-1.7", "text/plain; charset=utf-8"},  // exact signatures do not skip blanks
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
      {"BM\x36\x00\x00\x00"s, "image/bmp"},
      {"GIF89a\x01\x00"s, "image/gif"},
      {"GIF87a", "image/gif"},
      {"\x89PNG\r\n\x1a\n\x00\x00"s, "image/png"},
      {"\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp41isom"s, "video/mp4"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04"s, "application/zip"},
      {"\x00\x61\x73\x6D\x01"s, "application/wasm"},
      {std::string(34, '\0') + "LP", "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00"s, "font/ttf"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.data;
}

TEST(MimeSniff, OnlyTheFirst512BytesCount) {
  std::string text(512, 'a');
  // The control byte sits at index 512, just past the window; on the next line it sits at index
  // 511, the last byte that counts.
  EXPECT_EQ(DetectContentType(text + '\x01'), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType(std::string(511, 'a') + '\x01'), "application/octet-stream");
}

}  // namespace
}  // namespace zolt::platform
