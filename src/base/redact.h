#pragma once
// The one redaction of what an agent said, for every place Tolk writes it
// out: its stderr relayed and quoted, the title run's failure, account and
// version probes, unreadable lines recorded, the session's error events.
//
//   std::fprintf(stderr, "[title err] %s\n", redact_secrets(why).c_str());
//   KeyBlocks keys; for (auto line : lines) relay(redact_line(keys, line));
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolk {

// One regex pass searches at most this much text: std::regex recurses per
// character and overflows the stack on a piece of a few hundred kilobytes.
// Longer text is searched in pieces cut after white space, which no secret
// the patterns take holds.
constexpr std::size_t STDERR_REDACT_BYTES = 4096;

// `text` (any length, any number of lines) with what looks like a credential
// replaced by "[redacted]": provider keys and tokens by their published
// prefixes (sk-, ghp_, xoxb-, AKIA, glpat-, AIza, npm_, hf_, sk_live_ …),
// Bearer and Basic credentials, a URL's password, a JSON web token, the body
// of a PEM private key, and the values of key=, token=, secret=, password=
// (also with ":" and in quotes).
std::string redact_secrets(std::string_view text);

// How many pieces redact_secrets has searched in this process: the search
// costs far more than reading the text, and tests hold the stderr tail to
// searching only what it shows.
std::uint64_t redactions_run();

// True when `line` opens a private key's PEM block that it does not close.
bool opens_key_block(std::string_view line);
// True when `line` closes a PEM block ("-----END …").
bool closes_key_block(std::string_view line);

// A private key quoted line by line spans several lines, whose base64 body
// no single line shows to be a key: a stream of lines is followed through
// one of these, told every line in order, even those it does not show.
class KeyBlocks {
public:
    // True when `line` lies inside a private key's block (its body, not
    // the opening or closing line).
    bool inside(std::string_view line);

private:
    bool open = false;
};

// A line of such a stream as it may be shown: "[redacted]" inside a key's
// block, else redact_secrets(line).
std::string redact_line(KeyBlocks& blocks, std::string_view line);

} // namespace tolk
