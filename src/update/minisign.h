#pragma once
// Detached minisign signatures (Ed25519): the public-key file and the
// signature file as minisign writes them. Both the prehashed form ("ED",
// BLAKE2b-512 of the file signed) and the legacy form ("Ed", the file
// itself) verify; the trusted comment is covered by the global signature.
#include "base/fail.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolk::update {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id {};
    std::array<std::uint8_t, 32> key {};
};

// The text of a public-key file: an "untrusted comment:" line, then the key.
Result<PublicKey> parse_public_key(std::string_view file_text);

// Checks `data` against the text of a signature file. The trusted comment
// on success.
Result<std::string> verify(std::string_view data, std::string_view signature_text, PublicKey const& key);

} // namespace tolk::update
