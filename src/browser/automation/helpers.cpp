// The answer helpers of the verbs: tab checks, page lines, clipping, locator
// names, address checks, key chords, viewports, frame digests, file writes
// and the front-end events of captures.
#include "browser/automation/parts.h"

#include "base/ascii.h"
#include "base/quoted.h"
#include "base/user_home.h"
#include "base/utf8.h"
#include "command/emit.h"
#include "json/nlohmann.h"
#include "json/writer.h"
#include "store/home.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>
#include <unordered_map>

namespace tolk::browser::automation {

namespace {

// Joins several lambdas into one callable, so std::visit picks the one that fits the alternative
// held. A locator kind without a lambda then fails to compile and cannot slip through at run time.
template<class... F>
struct overloaded : F... {
    using F::operator()...;
};
template<class... F>
overloaded(F...) -> overloaded<F...>;

std::string quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

} // namespace

Result<std::int32_t> active_tab(std::string const& session_id)
{
    if (auto id = host().active_id(session_id))
        return *id;
    return Fail(std::string(NO_TAB));
}

// Returns the tab only when the host lists it under this session. A tab of another session gets
// the same refusal as one that does not exist.
Result<std::int32_t> owned(std::string const& session_id, std::int32_t tab)
{
    for (auto const& row : host().tabs_of(session_id))
        if (row.id == tab)
            return tab;
    return Fail("no tab " + std::to_string(tab) + " in this session; `tolk browser tab` lists them");
}

// Gives the page as a line for people and as JSON. A tab that has closed is no failure here: it
// reads "no tab" with an empty object.
std::pair<std::string, json::Json> page(std::int32_t tab)
{
    auto state = host().tab_state(tab);
    if (!state)
        return { "no tab", json::Json::object() };
    // A page without a title shows its bare address, with no dangling dash; the JSON still carries
    // the empty title.
    std::string line = state->title.empty() ? state->url : state->title + " \u2014 " + state->url;
    return { std::move(line), nlohmann::json { { "title", state->title }, { "url", state->url } } };
}

// Shortens long output to at most CLIP_BYTES of text plus a note of how much was left out; the
// note itself comes on top of that limit.
std::string clip(std::string_view text)
{
    if (text.size() <= CLIP_BYTES)
        return std::string(text);
    // Cutting on a character boundary may keep a few bytes less than the limit, but valid text
    // stays valid.
    std::string_view kept = utf8_prefix(text, CLIP_BYTES);
    std::size_t cut = 0;
    // Counts characters, not bytes, by skipping continuation bytes (10xxxxxx): "é" is C3 A9 and
    // counts once.
    for (std::size_t i = kept.size(); i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
            ++cut;
    return std::string(kept) + "\n\u2026 [" + std::to_string(cut) + " more characters]";
}

// Names a locator the way messages quote it: a role with a name reads button "Save", and the last
// match of li reads li[-1].
std::string describe_locator(proto::Locator const& at)
{
    return std::visit(overloaded {
        [](proto::locator::Target const& l) { return l.target; },
        [](proto::locator::Role const& l) { return l.name ? l.role + " " + quote(*l.name) : l.role; },
        [](proto::locator::Text const& l) { return "text " + quote(l.text); },
        [](proto::locator::Label const& l) { return "label " + quote(l.label); },
        [](proto::locator::Placeholder const& l) { return "placeholder " + quote(l.placeholder); },
        [](proto::locator::Alt const& l) { return "alt " + quote(l.alt); },
        [](proto::locator::Title const& l) { return "title " + quote(l.title); },
        [](proto::locator::TestId const& l) { return "testid " + l.id; },
        [](proto::locator::Nth const& l) { return l.selector + "[" + std::to_string(l.index) + "]"; },
    }, at);
}

// ------------------------------------------------------------ addresses

namespace {

// Plain ASCII ranges do not depend on the locale and are defined for bytes above 0x7F, which
// std::isalpha is not when char is signed.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The checks of the URL Standard's parser that decide whether an absolute
// address parses, for the schemes an agent writes; the reasons are this
// parser's own words.
struct UrlParse {
    // Lower-cased, and empty when no scheme was found. It is filled in even if a later part of the
    // address fails.
    std::string scheme;
    // Empty when the address passed the checks.
    std::optional<std::string> failure;
};

std::optional<std::string> check_ipv4(std::string_view host)
{
    // A host whose last label is a number is an IPv4 address, or nothing.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The loop runs one past the last character and treats the end as a dot, so the final label is
    // stored too and `parts` is never empty.
    for (std::size_t i = 0; i <= host.size(); ++i)
        if (i == host.size() || host[i] == '.') {
            parts.push_back(host.substr(start, i - start));
            start = i + 1;
        }
    // One trailing dot is allowed: "127.0.0.1." splits into five labels, and dropping the empty
    // last one leaves four.
    if (parts.size() > 1 && parts.back().empty())
        parts.pop_back();
    auto numeric = [](std::string_view p) {
        if (p.empty())
            return false;
        // A bare "0x" counts as a number as well, because all_of is true for an empty range; its
        // value comes out as 0.
        if (p.size() > 1 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
            return std::all_of(p.begin() + 2, p.end(), [](char c) { return hex_digit(c) >= 0; });
        return std::all_of(p.begin(), p.end(), is_digit);
    };
    if (!numeric(parts.back()))
        return std::nullopt;
    if (parts.size() > 4)
        return "invalid IPv4 address";
    std::vector<std::uint64_t> values;
    for (auto p : parts) {
        if (!numeric(p))
            return "invalid IPv4 address";
        std::uint64_t v = 0;
        bool hex = p.size() > 1 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
        std::string_view digits = hex ? p.substr(2) : p;
        // The prefix chooses the base: "0x10" is 16, "010" is 8 and "10" is ten. A lone "0" is
        // read as decimal.
        int base = hex ? 16 : (p.size() > 1 && p[0] == '0' ? 8 : 10);
        for (char c : digits) {
            int d = hex_digit(c);
            // Catches digits the base lacks, such as the 8 in "08", which passed as numeric but is
            // not octal.
            if (d >= base)
                return "invalid IPv4 address";
            v = v * base + d;
            // Checked after each digit, so `v` stays far below the 64-bit limit however long the
            // label is.
            if (v > 0xFFFFFFFFull)
                return "invalid IPv4 address";
        }
        values.push_back(v);
    }
    for (std::size_t i = 0; i + 1 < values.size(); ++i)
        if (values[i] > 255)
            return "invalid IPv4 address";
    // The last number fills all the bytes the earlier ones leave. With two values, as in "127.1",
    // it may use three bytes and must be below 2^24; with four it must be below 256.
    if (values.back() >= (1ull << (8 * (5 - values.size()))))
        return "invalid IPv4 address";
    return std::nullopt;
}

// Returns why a host is not acceptable, or nullopt. Bracketed hosts are looked at as IPv6 and do
// not reach the IPv4 check.
std::optional<std::string> check_host(std::string_view host)
{
    if (host.empty())
        return "empty host";
    if (host.front() == '[') {
        // The shortest bracketed address, "[::]", has four characters.
        if (host.back() != ']' || host.size() < 4)
            return "invalid IPv6 address";
        for (char c : host.substr(1, host.size() - 2))
            if (hex_digit(c) < 0 && c != ':' && c != '.')
                return "invalid IPv6 address";
        return std::nullopt;
    }
    constexpr std::string_view FORBIDDEN = " #%/:<>?@[\\]^|";
    // The byte is taken as unsigned, so the bytes of a non-ASCII name are not mistaken for control
    // characters below 0x20.
    for (unsigned char c : host)
        if (c < 0x20 || c == 0x7F || FORBIDDEN.find(char(c)) != std::string_view::npos)
            return "invalid domain character";
    return check_ipv4(ascii_lower(host));
}

// Works from left to right on a cleaned copy: scheme, then authority, then port and host, and
// stops at the first failure. Path, query and fragment are not examined.
UrlParse parse_url(std::string_view input)
{
    // The parser drops leading and trailing C0 controls and spaces, and
    // every tab and line feed inside.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
        input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20)
        input.remove_suffix(1);
    std::string text;
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r')
            text += c;
    UrlParse out;
    std::size_t i = 0;
    if (text.empty() || !is_alpha(text[0])) {
        out.failure = "relative URL without a base";
        return out;
    }
    while (i < text.size() && (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.'))
        ++i;
    // Reaching the end without a colon means there is no scheme, as in "example.com". In
    // "localhost:3000" the word before the colon is taken as the scheme, so web_url refuses it as
    // "localhost:".
    if (i == text.size() || text[i] != ':') {
        out.failure = "relative URL without a base";
        return out;
    }
    out.scheme = ascii_lower(std::string_view(text).substr(0, i));
    // This view and those cut from it below point into `text`, so they must not leave the
    // function; `out` holds strings of its own.
    std::string_view rest = std::string_view(text).substr(i + 1);
    static constexpr std::array<std::string_view, 5> SPECIAL { "http", "https", "ws", "wss", "ftp" };
    bool special = std::find(SPECIAL.begin(), SPECIAL.end(), out.scheme) != SPECIAL.end();
    // No host is checked for a file address; the scheme alone is enough for web_url to refuse it
    // by name.
    if (out.scheme == "file")
        return out;
    if (special) {
        while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
            rest.remove_prefix(1);
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(2);
    } else {
        return out; // an opaque path: about:blank, mailto:, data:
    }
    // Without a path, query or fragment `end` is npos, and the substr below takes all the rest.
    std::size_t end = rest.find_first_of(special ? "/\\?#" : "/?#");
    std::string_view authority = rest.substr(0, end);
    // User information ends at the last "@". It has to go before the search for the port, since it
    // may contain a colon itself: "u:p@host:80" leaves "host:80".
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    std::string_view host = authority;
    std::string_view port;
    bool bracket = !authority.empty() && authority.front() == '[';
    std::size_t close = bracket ? authority.find(']') : std::string_view::npos;
    // Inside brackets colons belong to the address, so the port is looked for after the "]":
    // "[::1]:80" splits into "[::1]" and "80". With no closing bracket the whole authority stays
    // the host, and check_host refuses it.
    std::size_t colon = bracket ? (close == std::string_view::npos ? close : authority.find(':', close)) : authority.find(':');
    if (colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (!port.empty()) {
        if (!std::all_of(port.begin(), port.end(), is_digit)) {
            out.failure = "invalid port number";
            return out;
        }
        std::string_view digits = port;
        while (digits.size() > 1 && digits.front() == '0')
            digits.remove_prefix(1);
        // With leading zeros gone, "00080" is "80". The length test comes first and keeps
        // std::stoul to five digits, so it cannot throw for a number out of range.
        if (digits.size() > 5 || std::stoul(std::string(digits)) > 65535) {
            out.failure = "invalid port number";
            return out;
        }
    }
    if (host.empty() && !special)
        return out;
    out.failure = check_host(host);
    return out;
}

} // namespace

// Decides whether a tab may open an address: about:blank, http and https pass. A malformed address
// is refused with the parser's reason, a well-formed one of another scheme with that scheme's
// name.
Result<void> web_url(std::string_view address)
{
    // Compared before parsing, because the final scheme test would refuse "about:".
    if (trim_white_space(address) == "about:blank")
        return {};
    UrlParse parsed = parse_url(address);
    if (parsed.failure)
        return Fail(quoted_literal(address) + " is not a URL: " + *parsed.failure);
    if (parsed.scheme == "http" || parsed.scheme == "https")
        return {};
    return Fail("only http and https pages can be opened from here, not " + parsed.scheme + ":");
}

// ------------------------------------------------------------ key chords

namespace {

// `chord` is the name callers write, `key` and `code` are the values a page sees in its keyboard
// event, and `key_code` is the Windows virtual key code. `text` is what the press types, empty for
// keys that type nothing.
struct NamedKey {
    std::string_view chord;
    std::string_view key;
    std::string_view code;
    int key_code;
    std::string_view text;
};

// Matched by exact case, unlike the modifiers: "enter" is not found here and, being longer than
// one character, is refused as an unknown key.
constexpr NamedKey NAMED_KEYS[] = {
    { "Enter", "Enter", "Enter", 13, "\r" },
    { "Return", "Enter", "Enter", 13, "\r" },
    { "Tab", "Tab", "Tab", 9, "" },
    { "Escape", "Escape", "Escape", 27, "" },
    { "Esc", "Escape", "Escape", 27, "" },
    { "Backspace", "Backspace", "Backspace", 8, "" },
    { "Delete", "Delete", "Delete", 46, "" },
    { "ArrowUp", "ArrowUp", "ArrowUp", 38, "" },
    { "Up", "ArrowUp", "ArrowUp", 38, "" },
    { "ArrowDown", "ArrowDown", "ArrowDown", 40, "" },
    { "Down", "ArrowDown", "ArrowDown", 40, "" },
    { "ArrowLeft", "ArrowLeft", "ArrowLeft", 37, "" },
    { "Left", "ArrowLeft", "ArrowLeft", 37, "" },
    { "ArrowRight", "ArrowRight", "ArrowRight", 39, "" },
    { "Right", "ArrowRight", "ArrowRight", 39, "" },
    { "Home", "Home", "Home", 36, "" },
    { "End", "End", "End", 35, "" },
    { "PageUp", "PageUp", "PageUp", 33, "" },
    { "PageDown", "PageDown", "PageDown", 34, "" },
    { "Space", " ", "Space", 32, " " },
};

// `name` must be lower case, since key_events lowers what it was given before comparing. `bit` is
// the value the DevTools input events use for that modifier, and several names may share one.
struct Modifier {
    std::string_view name;
    int bit;
};

constexpr Modifier MODIFIERS[] = {
    { "alt", 1 }, { "option", 1 }, { "ctrl", 2 }, { "control", 2 },
    { "meta", 4 }, { "cmd", 4 }, { "command", 4 }, { "shift", 8 },
};
// Kept by name because Shift is the one modifier under which a single character still types its
// text.
constexpr int SHIFT = 8;

// The code point of a text that is exactly one UTF-8 character.
std::optional<char32_t> single_character(std::string_view s)
{
    // Validity is checked first, so the lead byte can be trusted for the length and the bytes
    // after it are known to be continuation bytes.
    if (s.empty() || !is_valid_utf8(s))
        return std::nullopt;
    auto lead = static_cast<unsigned char>(s[0]);
    std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (s.size() != len)
        return std::nullopt;
    // Keeps the lead byte's payload bits, to which each further byte adds six. For "é", C3 A9,
    // that is 0x03 shifted by 6 plus 0x29, which is U+00E9.
    char32_t cp = len == 1 ? lead : len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t i = 1; i < len; ++i)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return cp;
}

} // namespace

// Turns a chord such as "ctrl+shift+a" into the parameters of a key press and its release.
// Modifiers get no events of their own; they appear as a bit mask on both events.
Result<std::pair<json::Json, json::Json>> key_events(std::string_view chord)
{
    int modifiers = 0;
    std::string_view rest = chord;
    for (;;) {
        std::size_t plus = rest.find('+');
        // A plus at the very end is part of the key and not a separator: "ctrl++" takes ctrl off
        // and leaves "+" as the key. A chord "ctrl+" stays whole and is refused below as an
        // unknown key.
        if (plus == std::string_view::npos || plus + 1 == rest.size())
            break;
        std::string_view name = rest.substr(0, plus);
        std::string lower = ascii_lower(name);
        auto found = std::find_if(std::begin(MODIFIERS), std::end(MODIFIERS), [&](Modifier const& m) { return m.name == lower; });
        if (found == std::end(MODIFIERS))
            return Fail("unknown modifier " + std::string(name));
        // Bits are joined with OR, so "ctrl+shift" gives 2 | 8 = 10 and a repeated modifier
        // changes nothing.
        modifiers |= found->bit;
        rest = rest.substr(plus + 1);
    }
    std::string key, code, text;
    int key_code = 0;
    auto named = std::find_if(std::begin(NAMED_KEYS), std::end(NAMED_KEYS), [&](NamedKey const& k) { return k.chord == rest; });
    if (named != std::end(NAMED_KEYS)) {
        key = named->key;
        code = named->code;
        key_code = named->key_code;
        text = named->text;
    } else if (auto cp = single_character(rest)) {
        key = std::string(rest);
        char c = rest[0];
        // Letters share the code and key code of their capital, so "a" and "A" both give "KeyA"
        // and 65, while `key` keeps the case as written.
        if (rest.size() == 1 && is_alpha(c)) {
            char upper = c >= 'a' ? char(c - 'a' + 'A') : c;
            code = std::string("Key") + upper;
            key_code = upper;
        } else if (rest.size() == 1 && is_digit(c)) {
            code = std::string("Digit") + c;
            key_code = c;
        } else {
            key_code = static_cast<int>(*cp);
        }
        // With ctrl, alt or meta held the character is a shortcut and types nothing: "ctrl+a" has
        // no text, "shift+a" has. Named keys keep the text of their table row under any modifier.
        if ((modifiers & ~SHIFT) == 0)
            text = std::string(rest);
    } else {
        return Fail("unknown key " + std::string(rest));
    }
    nlohmann::json common {
        { "key", key }, { "code", code }, { "windowsVirtualKeyCode", key_code },
        { "nativeVirtualKeyCode", key_code }, { "modifiers", modifiers },
    };
    nlohmann::json down = common;
    nlohmann::json up = common;
    // A keyDown with text makes the page receive a character; rawKeyDown reports only the key
    // itself.
    down["type"] = text.empty() ? "rawKeyDown" : "keyDown";
    if (!text.empty()) {
        down["text"] = text;
        down["unmodifiedText"] = text;
    }
    up["type"] = "keyUp";
    return std::pair<json::Json, json::Json> { json::Json(std::move(down)), json::Json(std::move(up)) };
}

// ------------------------------------------------------------ viewports

json::Json metrics(std::uint32_t width, std::uint32_t height)
{
    return nlohmann::json { { "deviceScaleFactor", 2 }, { "height", height }, { "mobile", false }, { "width", width } };
}

// Unlike metrics(), one CSS pixel is one image pixel here, so a 1280 by 720 viewport makes an
// image of that size and not one of 2560 by 1440.
json::Json capture_metrics(std::uint32_t width, std::uint32_t height)
{
    return nlohmann::json { { "deviceScaleFactor", 1 }, { "height", height }, { "mobile", false }, { "width", width } };
}

namespace {

// Guards the sizes remembered per session, keyed by session id.
std::mutex VIEWPORT_MUTEX;
std::unordered_map<std::string, Viewport>& viewports()
{
    static auto* map = new std::unordered_map<std::string, Viewport>();
    return *map;
}

} // namespace

void remember_viewport(std::string const& session_id, std::uint32_t width, std::uint32_t height)
{
    std::lock_guard lock(VIEWPORT_MUTEX);
    viewports()[session_id] = { width, height };
}

Viewport screenshot_size(std::string const& session_id)
{
    std::lock_guard lock(VIEWPORT_MUTEX);
    auto found = viewports().find(session_id);
    // Returned by value, so the caller holds no reference into the map once the lock is gone. A
    // session with no remembered size gets DEFAULT_VIEWPORT.
    return found == viewports().end() ? DEFAULT_VIEWPORT : found->second;
}

// ------------------------------------------------------------ frame digests

namespace {

// `b` must lie between 1 and 63, since shifting a 64-bit value by 64 is undefined; the rounds
// below use 13 to 32.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// One SipHash round. Each step reads what the step before wrote, so the statements cannot be
// reordered freely.
void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3)
{
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}

} // namespace

// SipHash with the round counts as parameters: `c_rounds` after each 8-byte word and `d_rounds` at
// the end. Words are put together by shifts, so the result does not depend on the machine's byte
// order.
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds, std::string_view bytes)
{
    std::uint64_t v0 = k0 ^ 0x736f6d6570736575ull, v1 = k1 ^ 0x646f72616e646f6dull;
    std::uint64_t v2 = k0 ^ 0x6c7967656e657261ull, v3 = k1 ^ 0x7465646279746573ull;
    // The length rounded down to full words: 19 bytes give 16, and the other 3 go into the last
    // word.
    std::size_t whole = bytes.size() / 8 * 8;
    auto absorb = [&](std::uint64_t m) {
        v3 ^= m;
        for (int r = 0; r < c_rounds; ++r)
            sip_round(v0, v1, v2, v3);
        v0 ^= m;
    };
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t m = 0;
        // Going from the eighth byte down to the first leaves the first byte lowest, which is
        // little-endian order.
        for (int k = 7; k >= 0; --k)
            m = (m << 8) | static_cast<unsigned char>(bytes[i + k]);
        absorb(m);
    }
    // The last word carries the low byte of the length on top and up to seven leftover bytes
    // below. It is absorbed even when no bytes are left over, so the length always counts.
    std::uint64_t last = std::uint64_t(bytes.size() & 0xFF) << 56;
    for (std::size_t k = 0; k < bytes.size() - whole; ++k)
        last |= std::uint64_t(static_cast<unsigned char>(bytes[whole + k])) << (8 * k);
    absorb(last);
    v2 ^= 0xFF;
    for (int r = 0; r < d_rounds; ++r)
        sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

// Hashes the text with one closing 0xFF byte, which valid UTF-8 never contains, using one round
// per word and three at the end. Changing any of this changes every digest.
std::uint64_t digest(std::string_view text)
{
    std::string bytes(text);
    bytes += '\xFF';
    return siphash(0, 0, 1, 3, bytes);
}

// ------------------------------------------------------------ files and events

bool is_session_id(std::string_view id)
{
    // The test for empty is needed because all_of is true for an empty range.
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c == '-' || hex_digit(c) >= 0; });
}

std::filesystem::path browser_dir()
{
    // Without a home directory the path is relative, ".tolk/browser".
    auto home = user_home_dir();
    return (home ? *home : std::filesystem::path()) / ".tolk" / "browser";
}

std::filesystem::path recordings_dir(std::string const& name) { return browser_dir() / "recordings" / name; }

void delete_recordings(std::string const& session_id)
{
    // The id becomes a path: only the characters of a session id may.
    bool plain = !session_id.empty() && std::all_of(session_id.begin(), session_id.end(), [](char c) {
        // Neither "/" nor "." is in the set, so an id like "../x" is ignored and cannot name
        // another folder.
        return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
    if (!plain)
        return;
    // Only what is really under the home goes: a linked recordings folder
    // would point the removal at a folder elsewhere.
    auto home = user_home_dir();
    // recordings_dir would give a relative path here, so nothing is removed without a known home.
    if (!home)
        return;
    [[maybe_unused]] auto removed = store::remove_inside(*home / ".tolk", recordings_dir(session_id));
}

// Tells the front end that a capture begins or ends. `shot` is the number it hands back through
// browser_shutter_ready, by which await_shutter knows the right capture was acknowledged.
void emit_shooting(std::string const& session_id, bool shooting, std::uint64_t shot)
{
    json::Writer w;
    w.begin_object();
    w.key("sessionId");
    w.string(session_id);
    w.key("shooting");
    w.boolean(shooting);
    w.key("shot");
    w.number(shot);
    w.end_object();
    command::emit_json("browser_shooting", w.take());
}

void emit_recording(std::string const& session_id, bool recording)
{
    json::Writer w;
    w.begin_object();
    w.key("recording");
    w.boolean(recording);
    w.key("sessionId");
    w.string(session_id);
    w.end_object();
    command::emit_json("browser_recording", w.take());
}

// Writes the shortest digits that read back as the same double, without an exponent: 1e21 comes
// out as a 1 and 21 zeros.
std::string decimal(double value)
{
    // Fixed notation needs over 300 characters for the largest and the smallest doubles, so a
    // small buffer would fail on them.
    char buffer[400];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return ec == std::errc() ? std::string(buffer, end) : std::string("0");
}

// Creates or overwrites `name` inside the open directory `dir`. O_NOFOLLOW makes the open fail if
// the name is a symbolic link, so the bytes do not land in the link's target. A failed write
// leaves what was written so far.
Result<void> write_nofollow_at(int dir, std::string const& name, std::string_view bytes)
{
    int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return Fail::os_errno();
    std::size_t done = 0;
    // write may take only part of the bytes, so the loop goes on from where it stopped; an
    // interrupted call is simply repeated.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Saved first, because close may overwrite errno.
            int err = errno;
            ::close(fd);
            return Fail::os(err);
        }
        done += std::size_t(n);
    }
    // Some file systems report a failed write only on close, so its result decides success too.
    if (::close(fd) != 0)
        return Fail::os_errno();
    return {};
}

// ------------------------------------------------------------ the movie writer's seam

namespace {

std::mutex MOVIE_MUTEX;
MovieStart& movie_start()
{
    // Holds start_recorder_movie until install_movie_writer puts another in its place.
    static auto* start = new MovieStart(start_recorder_movie);
    return *start;
}

} // namespace

// Replaces the writer for recordings started from now on; a movie already started is not touched.
void install_movie_writer(MovieStart start)
{
    std::lock_guard lock(MOVIE_MUTEX);
    movie_start() = std::move(start);
}

Result<std::unique_ptr<Movie>> start_movie(std::filesystem::path const& directory, std::string const& name)
{
    MovieStart start;
    {
        // The function is copied under the lock and called after it is released, so a slow start
        // holds up nobody and may itself call install_movie_writer without a deadlock.
        std::lock_guard lock(MOVIE_MUTEX);
        start = movie_start();
    }
    // An empty function means there is no writer; calling it would throw std::bad_function_call,
    // so the refusal names the movie that could not be made.
    if (!start)
        return Fail("could not create " + (directory / (name + ".mov")).string() + ": no movie writer in this build");
    return start(directory, name);
}

} // namespace tolk::browser::automation
