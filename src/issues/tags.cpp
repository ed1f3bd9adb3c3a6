// Issue identifiers as people type them, and the "#" tags of a prompt.
#include "issues/github.h"
#include "issues/issues.h"
#include "issues/linear.h"

#include "rt/async.h"

#include <algorithm>
#include <chrono>
#include <iostream>

namespace tolk::issues {

namespace {

// Stripped from the start of a prompt word before its "#": (#TLK-5), "#TLK-5".
constexpr std::string_view TAG_OPENERS = "\"'([";
constexpr std::string_view LINES_AFTER_PROMPT = "\n\n";

bool is_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}
bool is_alnum(char c)
{
    return is_alpha(c) || is_digit(c);
}
bool is_repo_char(char c)
{
    return is_alnum(c) || c == '-' || c == '.' || c == '_';
}

// `from` may equal the size, as when the text ends in "#" or "-", and gives an empty view; a
// larger value would make substr throw. Callers pass the index just after a character they found,
// which keeps to that bound.
std::string_view digits_at(std::string_view text, std::size_t from)
{
    std::size_t end = from;
    while (end < text.size() && is_digit(text[end]))
        ++end;
    return text.substr(from, end - from);
}

// Reads "owner/repo#12" from the start of the text and drops what follows the digits, so
// "acme/app#12)," gives "acme/app#12". The first slash splits owner from repo; a second one lands
// in the repo part and fails the character check. Letter case is kept.
std::optional<std::string> github_form(std::string_view text)
{
    auto hash = text.find('#');
    if (hash == std::string_view::npos)
        return std::nullopt;
    auto before = text.substr(0, hash);
    auto slash = before.find('/');
    if (slash == std::string_view::npos || slash == 0 || !is_alnum(text[0]))
        return std::nullopt;
    auto owner = before.substr(0, slash);
    auto repo = before.substr(slash + 1);
    if (repo.empty() || !std::all_of(owner.begin(), owner.end(), is_repo_char)
        || !std::all_of(repo.begin(), repo.end(), is_repo_char))
        return std::nullopt;
    auto digits = digits_at(text, hash + 1);
    if (digits.empty())
        return std::nullopt;
    return std::string(before) + "#" + std::string(digits);
}

// Reads a key, a dash and digits, and upper-cases the key so that spellings compare equal:
// "tlk-5." gives "TLK-5". Digits stay as typed, leading zeros included. Only the shape is tested,
// so "utf-8" passes too.
std::optional<std::string> linear_form(std::string_view text)
{
    auto dash = text.find('-');
    if (dash == std::string_view::npos || dash == 0)
        return std::nullopt;
    auto key = text.substr(0, dash);
    if (!is_alpha(key[0]) || !std::all_of(key.begin(), key.end(), is_alnum))
        return std::nullopt;
    auto digits = digits_at(text, dash + 1);
    if (digits.empty())
        return std::nullopt;
    std::string out(key);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out + "-" + std::string(digits);
}

// The length of the Unicode white-space character at `i`, or 0.
std::size_t space_at(std::string_view text, std::size_t i)
{
    auto b = static_cast<unsigned char>(text[i]);
    if (b == ' ' || (b >= 0x09 && b <= 0x0d))
        return 1;
    // substr shortens itself at the end of the text, so a sequence cut off there compares unequal
    // instead of being read past the end.
    auto starts = [&](std::string_view seq) { return text.substr(i, seq.size()) == seq; };
    if (starts("\xc2\x85") || starts("\xc2\xa0"))
        return 2;
    if (starts("\xe1\x9a\x80") || starts("\xe2\x80\xa8") || starts("\xe2\x80\xa9") || starts("\xe2\x80\xaf")
        || starts("\xe2\x81\x9f") || starts("\xe3\x80\x80"))
        return 3;
    // U+2000 to U+200A
    if (b == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80
        && static_cast<unsigned char>(text[i + 2]) >= 0x80 && static_cast<unsigned char>(text[i + 2]) <= 0x8a)
        return 3;
    return 0;
}

// The words are views into `text`, which must outlive them. `start` marks where the current word
// began; after a space it equals `i`, so a run of spaces yields no empty words.
std::vector<std::string_view> words_of(std::string_view text)
{
    std::vector<std::string_view> words;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (auto n = space_at(text, i)) {
            if (i > start)
                words.push_back(text.substr(start, i - start));
            i += n;
            start = i;
        } else {
            // Stepping by single bytes is enough in UTF-8: no continuation byte can begin one of
            // the sequences space_at looks for.
            ++i;
        }
    }
    if (start < text.size())
        words.push_back(text.substr(start));
    return words;
}

bool is_blank(std::string_view text)
{
    return trim(text).empty();
}

} // namespace

std::optional<std::string> parse_identifier(std::string_view text)
{
    // The GitHub form must be tried first, since an owner may hold a dash: linear_form alone would
    // read "a-1/app#7" as "A-1".
    if (auto github = github_form(text))
        return github;
    return linear_form(text);
}

// Tags come in order of first appearance, with repeats compared after parsing: "#tlk-5 (#TLK-5)"
// yields one "TLK-5". The "#" must open the word, apart from the stripped openers, so "see#TLK-5"
// is no tag.
std::vector<std::string> issue_tags(std::string_view prompt)
{
    std::vector<std::string> tags;
    for (auto word : words_of(prompt)) {
        auto start = word.find_first_not_of(TAG_OPENERS);
        if (start == std::string_view::npos || word[start] != '#')
            continue;
        auto identifier = parse_identifier(word.substr(start + 1));
        if (identifier && std::find(tags.begin(), tags.end(), *identifier) == tags.end())
            tags.push_back(std::move(*identifier));
    }
    return tags;
}

// Tags typed in the prompt come first, then those given only in `named`. An identifier in both
// keeps one entry with both flags set, so it is fetched once. Named text that does not parse is
// dropped.
std::vector<WantedTag> wanted_tags(std::string_view prompt, std::vector<std::string> const& named)
{
    std::vector<WantedTag> wanted;
    for (auto& identifier : issue_tags(prompt))
        wanted.push_back({ .identifier = std::move(identifier), .mentioned = true, .named = false });
    for (auto const& text : named) {
        std::string_view rest = text;
        // For empty text or nothing but "#" the search returns npos; the clamp to the size is
        // needed because remove_prefix past the end is undefined.
        rest.remove_prefix(std::min(rest.find_first_not_of('#'), rest.size()));
        auto identifier = parse_identifier(rest);
        if (!identifier)
            continue;
        auto seen = std::find_if(wanted.begin(), wanted.end(), [&](WantedTag const& w) { return w.identifier == *identifier; });
        if (seen != wanted.end())
            seen->named = true;
        else
            wanted.push_back({ .identifier = std::move(*identifier), .mentioned = false, .named = true });
    }
    return wanted;
}

// `fetched[i]` answers `wanted[i]`, so both must keep the same order. The prompt's own words stay
// untouched; only tags not typed in it add a line: "Fix it" with the named issue TLK-5, titled
// "Crash", becomes "Fix it", a blank line, then "#TLK-5 Crash".
ExpandedTags apply_tags(std::string const& prompt, std::vector<WantedTag> const& wanted,
    std::vector<std::optional<IssueRef>> const& fetched, TypedTags typed)
{
    ExpandedTags out { .text = prompt, .issues = {}, .link = {} };
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < wanted.size() && i < fetched.size(); ++i) {
        auto const& tag = wanted[i];
        IssueRef ref;
        if (fetched[i]) {
            ref = *fetched[i];
        } else if (tag.named) {
            // Only the GitHub form contains "#", so the identifier alone tells the tracker. A
            // named issue survives a failed fetch this way, with its identifier as id and no title
            // or URL.
            bool github = tag.identifier.find('#') != std::string::npos;
            ref = IssueRef { .tracker = github ? IssueTracker::Github : IssueTracker::Linear, .id = tag.identifier,
                .identifier = tag.identifier, .title = "", .url = "" };
        } else {
            // A tag that was only typed and could not be fetched yields no issue; its text still
            // stands in the prompt.
            continue;
        }
        if (!tag.mentioned)
            lines.push_back("#" + ref.identifier + (is_blank(ref.title) ? "" : " " + ref.title));
        // A typed tag the tracker does not know ("#UTF-8" reads as a key)
        // is no issue to link.
        if (tag.named || (typed == TypedTags::Link && fetched[i]))
            out.link.push_back(ref);
        // The move comes last because the line and the link above still read `ref`.
        out.issues.push_back(std::move(ref));
    }
    if (!lines.empty()) {
        out.text += LINES_AFTER_PROMPT;
        for (std::size_t i = 0; i < lines.size(); ++i)
            out.text += (i ? "\n" : "") + lines[i];
    }
    return out;
}

namespace {

// A prompt waits this long for its tags, fetched together; a tracker that
// is slower costs that tag its title, not the prompt its turn.
constexpr std::chrono::seconds TAGS_LIMIT { 5 };
constexpr auto TAGS_POLL = std::chrono::milliseconds(20);
// A tag's gh ends this long after the prompt stops waiting: the prompt gives
// up first, and says so, rather than racing gh's own end.
constexpr std::chrono::seconds TAG_GH_GRACE { 1 };

// Parameters are taken by value so the coroutine owns them: it can still be running after
// expand_tags has returned and its locals are gone.
Task<std::optional<IssueRef>> fetch_tag(std::string identifier, std::optional<std::string> key)
{
    std::optional<Outcome<IssueDetail>> read;
    // gh ends with its group when the prompt stops waiting, and at exit:
    // left to its own 60 s it outlived the application (parent 1).
    if (identifier.find('#') != std::string::npos)
        read.emplace(co_await github::get_issue(identifier, TAGS_LIMIT + TAG_GH_GRACE, rt::proc::KillOnDrop::Yes));
    else if (key)
        read.emplace(co_await linear::get_issue(*key, identifier, std::nullopt));
    if (read && *read)
        co_return (*read)->issue.to_ref();
    // A Linear tag without a key leaves `read` empty and ends silently, as does a tracker that is
    // not connected; other failures are logged. In each case the caller sees just an empty result.
    if (read && read->why.kind != IssueUnavailable::Kind::NotConnected)
        std::cerr << "[issue tag " << identifier << "] " << read->why.debug() << '\n';
    co_return std::nullopt;
}

} // namespace

// Collects the tags, starts one fetch for each, waits for a bounded time and hands what arrived to
// apply_tags. A prompt without tags returns at once, before the key is read. The key is read once
// for all fetches, and that wait does not count towards the limit, whose clock starts after the
// spawns.
Task<ExpandedTags> expand_tags(std::string prompt, std::vector<std::string> named, TypedTags typed)
{
    auto wanted = wanted_tags(prompt, named);
    if (wanted.empty())
        co_return ExpandedTags { .text = std::move(prompt), .issues = {}, .link = {} };
    auto key = co_await read_key();
    std::vector<rt::JoinHandle<std::optional<IssueRef>>> handles;
    for (auto const& tag : wanted)
        handles.push_back(rt::spawn_join(fetch_tag(tag.identifier, key)));
    // Polled, not raced: a fetch left behind runs on to its own limit (for
    // gh a moment past this bound), and nothing it holds is cancelled under it.
    auto until = std::chrono::steady_clock::now() + TAGS_LIMIT;
    for (;;) {
        bool all = std::all_of(handles.begin(), handles.end(), [](auto const& h) { return h.finished(); });
        if (all || std::chrono::steady_clock::now() >= until)
            break;
        co_await rt::sleep(TAGS_POLL);
    }
    // Slots start empty and match `wanted` by index, so a late fetch looks to apply_tags just like
    // a failed one.
    std::vector<std::optional<IssueRef>> fetched(wanted.size());
    for (std::size_t i = 0; i < handles.size(); ++i) {
        // Asked again here, so a fetch that ended after the last poll still counts. Joining an
        // unfinished one would make the prompt wait past its limit.
        if (handles[i].finished())
            fetched[i] = co_await handles[i].join();
        else
            std::cerr << "[issue tag " << wanted[i].identifier << "] not fetched within 5 s: sent without its title\n";
    }
    co_return apply_tags(prompt, wanted, fetched, typed);
}

} // namespace tolk::issues
