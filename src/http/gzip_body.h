// A body that unpacks a gzip stream as it is read.
#pragma once

#include <memory>

#include "http/body.h"

namespace zolt::http {

// Pieces of the unpacked data of inner, a gzip stream (several members in
// a row are read as one). A damaged or cut-off stream gives an error.
std::shared_ptr<Body> NewGunzipBody(std::shared_ptr<Body> inner);

}  // namespace zolt::http
