// Upload inspection: a multipart body is rebuilt part by part. Form fields
// pass unchanged; file parts get a cleaned name, an allowed extension and
// type, content whose sniffed type matches the declared one, and images
// decoded and encoded again. A file that fails is emptied, not blocked.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "config/configuration.h"
#include "inspect/checks.h"
#include "platform/multipart.h"

namespace zolt {

// The largest upload body, in bytes, that UploadSizeMB allows.
size_t UploadLimitBytes(const Configuration& config);

// Blocks only a body that is not multipart, has no boundary, or is larger
// than UploadSizeMB (reported, vector "UPLOAD", scope "SIZE").
platform::Status checkUPLOAD(const CheckContext& ctx, InspectedRequest& req);

// Rewrites the file part's Content-Type and the file name in its
// Content-Disposition; returns the new file name and the declared type,
// both empty (and the header unchanged) when the name has no extension or
// the part no type.
std::pair<std::string, std::string> fixMultipartFilename(const CheckContext& ctx,
                                                         platform::MultipartPart& part,
                                                         const StringMap& uploadTypes);

// Whether the type sniffed from content equals the declared type, the JPEG
// family ("image/jpeg", "image/jpg", "image/pjpeg") counted as one.
bool detectAndValidateMimeType(std::string_view declared, std::string_view content);

// The picture in content decoded and encoded again in the declared type;
// empty when it cannot be decoded or the type has no encoder.
std::string resizeImage(std::string_view declared, std::string_view content);

}  // namespace zolt
