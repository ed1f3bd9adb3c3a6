#include "base/redact.h"

#include "base/utf8.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <regex>
#include <vector>

namespace tolk {

namespace {

constexpr std::string_view REDACTED = "[redacted]";

// A pattern runs only on text holding one of its words (ASCII case aside):
// the regex passes cost far more than the search for the words, and an
// ordinary log line holds none of them.
struct Redaction {
    std::vector<std::string_view> words;
    std::regex pattern;
    char const* replacement;
};

std::vector<Redaction> const& redactions()
{
    using std::regex_constants::ECMAScript;
    using std::regex_constants::icase;
    // The shapes secret scanners look for by prefix; each must stay
    // specific enough that an ordinary word never matches it.
    static std::vector<Redaction> const table {
        // Anthropic and OpenAI style keys: sk-ant-..., sk-proj-..., sk-...
        { { "sk-" }, std::regex(R"(\bsk-[A-Za-z0-9_\-]{6,})", ECMAScript), "[redacted]" },
        // Stripe's secret and restricted keys
        { { "k_live_", "k_test_" }, std::regex(R"(\b[rs]k_(live|test)_[A-Za-z0-9]{10,})", ECMAScript), "[redacted]" },
        { { "bearer", "basic" }, std::regex(R"(\b(Bearer|Basic)\s+[A-Za-z0-9._~+/=\-]+)", ECMAScript | icase),
            "$1 [redacted]" },
        // GitHub's tokens carry their kind in a prefix: ghp_, gho_, ghu_, ghs_, ghr_, github_pat_
        { { "ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_" },
            std::regex(R"(\b(gh[pousr]_[A-Za-z0-9]{16,}|github_pat_[A-Za-z0-9_]{16,}))", ECMAScript), "[redacted]" },
        { { "glpat-" }, std::regex(R"(\bglpat-[A-Za-z0-9_\-]{20,})", ECMAScript), "[redacted]" },
        // Slack's bot, user, app and refresh tokens, and its webhook paths
        { { "xox" }, std::regex(R"(\bxox[abposre]-[A-Za-z0-9\-]{10,})", ECMAScript), "[redacted]" },
        { { "hooks.slack.com" }, std::regex(R"((hooks\.slack\.com/services/)[A-Za-z0-9/_\-]+)", ECMAScript | icase),
            "$1[redacted]" },
        // AWS access key ids (long-term AKIA, temporary ASIA, ...)
        { { "akia", "asia", "abia", "acca", "a3t" },
            std::regex(R"(\b(AKIA|ASIA|ABIA|ACCA|A3T[A-Z0-9])[A-Z0-9]{16}\b)", ECMAScript), "[redacted]" },
        { { "aiza" }, std::regex(R"(\bAIza[0-9A-Za-z_\-]{35})", ECMAScript), "[redacted]" },
        { { "npm_" }, std::regex(R"(\bnpm_[A-Za-z0-9]{36})", ECMAScript), "[redacted]" },
        { { "hf_" }, std::regex(R"(\bhf_[A-Za-z0-9]{30,})", ECMAScript), "[redacted]" },
        // A JSON web token: base64url header and claims, each opening '{"'
        { { "eyj" }, std::regex(R"(\beyJ[A-Za-z0-9_\-]{8,}\.eyJ[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]*)", ECMAScript),
            "[redacted]" },
        // https://user:PASS@host: the password, not the user or the host
        { { "://" }, std::regex(R"(\b([A-Za-z][A-Za-z0-9+.\-]*://[^/\s:@'"]+:)[^@\s/'"]+@)", ECMAScript),
            "$1[redacted]@" },
        // api_key=..., "token": "...", x-api-key: ..., PASSWORD=..., aws_secret_access_key = ...
        { { "key", "token", "secret", "passw" },
            std::regex(R"re((\b[A-Za-z0-9_\-]*(key|token|secret|password|passwd)"?[ \t]*[=:][ \t]*"?)[^\s"'&,;]+)re",
                ECMAScript | icase),
            "$1[redacted]" },
    };
    return table;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool holds_word(std::string_view lowered, std::string_view word) { return lowered.find(word) != std::string_view::npos; }

std::atomic<std::uint64_t> REDACTIONS_RUN { 0 };

void lower_into(std::string& into, std::string_view text)
{
    into.resize(text.size());
    std::transform(text.begin(), text.end(), into.begin(), lower);
}

std::string redact_piece(std::string_view piece)
{
    REDACTIONS_RUN.fetch_add(1, std::memory_order_relaxed);
    // Reused: most pieces hold no word at all, and then the search for the
    // words is the whole cost.
    thread_local std::string lowered;
    lower_into(lowered, piece);
    std::string out(piece);
    for (auto const& r : redactions()) {
        if (std::none_of(r.words.begin(), r.words.end(), [&](auto w) { return holds_word(lowered, w); }))
            continue;
        out = std::regex_replace(out, r.pattern, r.replacement);
        lower_into(lowered, out);
    }
    return out;
}

// Text without a PEM block, in pieces a regex pass may search.
std::string redact_pieces(std::string_view text)
{
    std::string out;
    while (text.size() > STDERR_REDACT_BYTES) {
        auto piece = utf8_prefix(text, STDERR_REDACT_BYTES);
        auto space = piece.find_last_of(" \t\n");
        if (space != std::string_view::npos && space > 0)
            piece = piece.substr(0, space + 1);
        out += redact_piece(piece);
        text.remove_prefix(piece.size());
    }
    return out + redact_piece(text);
}

constexpr std::string_view BEGIN = "-----BEGIN ";
constexpr std::string_view END = "-----END ";
constexpr std::string_view DASHES = "-----";

// Where the label of a block opened at `at` ends (past its closing dashes),
// and whether it names a private key ("RSA PRIVATE KEY", "OPENSSH PRIVATE
// KEY", "PGP PRIVATE KEY BLOCK", ...). Certificates and public keys stay.
std::optional<std::size_t> private_key_label_end(std::string_view text, std::size_t at)
{
    auto label_from = at + BEGIN.size();
    auto close = text.find(DASHES, label_from);
    if (close == std::string_view::npos)
        return std::nullopt;
    auto label = text.substr(label_from, close - label_from);
    if (label.size() > 64 || label.find("PRIVATE KEY") == std::string_view::npos)
        return std::nullopt;
    return close + DASHES.size();
}

} // namespace

std::string redact_secrets(std::string_view text)
{
    std::string out;
    for (;;) {
        auto begin = text.find(BEGIN);
        std::optional<std::size_t> body;
        while (begin != std::string_view::npos && !(body = private_key_label_end(text, begin)))
            begin = text.find(BEGIN, begin + 1);
        if (!body)
            return out + redact_pieces(text);
        out += redact_pieces(text.substr(0, *body));
        auto end = text.find(END, *body);
        auto key = text.substr(*body, end == std::string_view::npos ? std::string_view::npos : end - *body);
        // The key's lines become one "[redacted]" line; a lone opening
        // line (a stream's first) stays as it is.
        if (key.find('\n') != std::string_view::npos)
            out += "\n" + std::string(REDACTED) + "\n";
        else if (key.find_first_not_of(" \t\r") != std::string_view::npos)
            out += REDACTED;
        else
            out += key;
        if (end == std::string_view::npos)
            return out;
        text.remove_prefix(end);
    }
}

std::uint64_t redactions_run() { return REDACTIONS_RUN.load(std::memory_order_relaxed); }

bool opens_key_block(std::string_view line)
{
    // Asked of every line a stream carries: "KEY-----" ends every private
    // key's opening label and is rare in ordinary text, so most lines are
    // settled by one search.
    if (line.find("KEY-----") == std::string_view::npos && line.find("KEY BLOCK-----") == std::string_view::npos)
        return false;
    auto begin = line.rfind(BEGIN);
    if (begin == std::string_view::npos || !private_key_label_end(line, begin))
        return false;
    return line.find(END, begin) == std::string_view::npos;
}

bool closes_key_block(std::string_view line) { return line.find(END) != std::string_view::npos; }

bool KeyBlocks::inside(std::string_view line)
{
    if (open) {
        open = !closes_key_block(line);
        return open;
    }
    open = opens_key_block(line);
    return false;
}

std::string redact_line(KeyBlocks& blocks, std::string_view line)
{
    return blocks.inside(line) ? std::string(REDACTED) : redact_secrets(line);
}

} // namespace tolk
