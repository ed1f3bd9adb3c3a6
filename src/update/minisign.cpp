/*
 * Parses minisign key and signature texts and checks an archive held in memory against them with
 * libsodium. parse_public_key yields the key id and the Ed25519 key; verify splits the signature
 * text into its fixed lines, matches the key id, then checks two signatures: one over the data and
 * one over the first signature plus its comment. Both parsers rely on lines_of, whose views point
 * into the caller's text.
 */
#include "update/minisign.h"

#include "base/base64.h"

#include <cstring>
#include <sodium.h>
#include <vector>

namespace tolk::update {

namespace {

constexpr std::string_view UNTRUSTED = "untrusted comment:";
constexpr std::string_view TRUSTED = "trusted comment: ";
// Two bytes of algorithm name, eight of key id, then the key: 42 bytes. A signature has the same
// 10-byte head before its 64 bytes, 74 in all, which is why both readers below start the payload
// at offset 10.
constexpr std::size_t KEY_BYTES = 2 + 8 + 32;
constexpr std::size_t SIGNATURE_BYTES = 2 + 8 + 64;

// Keeps blank lines, since verify goes by line position, and drops one CR per line. "a\r\nb\n"
// gives "a" and "b": the final newline adds no empty third line.
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string hex(std::array<std::uint8_t, 8> const& id)
{
    // minisign prints the id as a little-endian 64-bit number.
    static char const* const DIGITS = "0123456789ABCDEF";
    std::string out;
    // Runs from the last byte to the first, so an id stored as 01 02 … 08 prints as
    // 0807060504030201, the form minisign shows.
    for (std::size_t i = id.size(); i-- > 0;) {
        out += DIGITS[id[i] >> 4];
        out += DIGITS[id[i] & 15];
    }
    return out;
}

bool ready()
{
    // sodium_init gives 0 the first time, 1 when already started and -1 on failure, hence >= 0.
    // The static keeps the first answer, so a failed start is not tried again.
    static bool const READY = sodium_init() >= 0;
    return READY;
}

} // namespace

Result<PublicKey> parse_public_key(std::string_view file_text)
{
    auto lines = lines_of(file_text);
    std::string_view key_line;
    for (auto line : lines) {
        if (!line.empty() && line.substr(0, UNTRUSTED.size()) != UNTRUSTED) {
            key_line = line;
            break;
        }
    }
    auto bytes = base64_decode(key_line);
    // The size test comes first in the chain, so the fixed offsets copied below are in range.
    if (!bytes || bytes->size() != KEY_BYTES || bytes->substr(0, 2) != "Ed")
        return Fail("the update key is not a minisign public key");
    PublicKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(key.key.data(), bytes->data() + 10, 32);
    return key;
}

Result<std::string> verify(std::string_view data, std::string_view signature_text, PublicKey const& key)
{
    if (!ready())
        return Fail("the signature library could not start");
    auto lines = lines_of(signature_text);
    if (lines.size() < 4 || lines[0].substr(0, UNTRUSTED.size()) != UNTRUSTED
        || lines[2].substr(0, TRUSTED.size()) != TRUSTED)
        return Fail("the update's signature is not a minisign signature");
    auto signature = base64_decode(lines[1]);
    auto global = base64_decode(lines[3]);
    if (!signature || signature->size() != SIGNATURE_BYTES || !global || global->size() != crypto_sign_BYTES)
        return Fail("the update's signature is not a minisign signature");
    std::string_view algorithm = std::string_view(*signature).substr(0, 2);
    if (algorithm != "Ed" && algorithm != "ED")
        return Fail("the update's signature uses an unknown algorithm");
    std::array<std::uint8_t, 8> id {};
    std::memcpy(id.data(), signature->data() + 2, 8);
    // The id is not proof of anything; comparing it first gives a message naming both keys instead
    // of a bare mismatch.
    if (id != key.key_id)
        return Fail("the update was signed with key " + hex(id) + ", not with the update key " + hex(key.key_id));
    auto const* sig = reinterpret_cast<unsigned char const*>(signature->data() + 10);

    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest {};
    auto const* message = reinterpret_cast<unsigned char const*>(data.data());
    std::size_t message_size = data.size();
    // For "ED" the signature is over the 64-byte BLAKE2b digest, so message is pointed at digest,
    // which must live until the check below. For "Ed" it stays on the data itself.
    if (algorithm == "ED") {
        crypto_generichash(digest.data(), digest.size(), message, message_size, nullptr, 0);
        message = digest.data();
        message_size = digest.size();
    }
    if (crypto_sign_verify_detached(sig, message, message_size, key.key.data()) != 0)
        return Fail("the update's signature does not match the archive");

    std::string_view comment = lines[2].substr(TRUSTED.size());
    // The global signature covers the 64 raw signature bytes followed by the comment without its
    // prefix. That binds the comment to this signature: one taken from another signature file
    // fails here.
    std::string covered(reinterpret_cast<char const*>(sig), crypto_sign_BYTES);
    covered += comment;
    if (crypto_sign_verify_detached(reinterpret_cast<unsigned char const*>(global->data()),
            reinterpret_cast<unsigned char const*>(covered.data()), covered.size(), key.key.data())
        != 0)
        return Fail("the update signature's trusted comment does not verify");
    return std::string(comment);
}

} // namespace tolk::update
