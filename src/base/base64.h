#pragma once
// Base64 (RFC 4648): the standard alphabet, padded.
#include <optional>
#include <string>
#include <string_view>

namespace tolk {

std::string base64_encode(std::string_view bytes);

// Strict: whole padded groups of the standard alphabet, nothing skipped
// (no white space, no URL-safe letters) and no stray bits in the last
// group, so that one text stands for one set of bytes. None otherwise.
std::optional<std::string> base64_decode(std::string_view text);

} // namespace tolk
