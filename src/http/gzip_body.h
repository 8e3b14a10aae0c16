// A body that unpacks a gzip stream as it is read.
#pragma once

#include <memory>

#include "http/body.h"

namespace zolt::http {

// Pieces of the unpacked data of inner, a gzip stream (several members in
// a row are read as one). A damaged or cut-off stream gives an error.
std::shared_ptr<Body> NewGunzipBody(std::shared_ptr<Body> inner);

// The packed stream under body when body was made by NewGunzipBody and
// nothing has been read from it yet, else null: a caller that reads the
// whole body may read that stream instead and unpack it at once.
std::shared_ptr<Body> UnreadGunzipSource(const Body& body);

}  // namespace zolt::http
