/*
 * Builds index entries for new and forked sessions and translates their fields to and from the
 * stored JSON. Titles are cut by Unicode scalars, not bytes, through the small UTF-8 helpers at
 * the top. Efforts pass through encode_effort on the way out and decode_effort on the way in,
 * which must stay each other's inverse. Linked issues that do not decode travel as raw text, and a
 * per-thread flag set by StoredForm decides whether the encoder puts that text back.
 */
#include "store/session_item.h"

#include "base/ids.h"
#include "base/utf8.h"
#include "store/item_log.h"

#include <array>

namespace tolk::store {

namespace {

// Decodes one scalar at `i` of valid UTF-8; advances `i`.
char32_t next_scalar(std::string_view s, std::size_t& i)
{
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length and the first bits, each later byte six more: C3 A9 has n =
    // 2, starts with 3 and ends as (3 << 6) | 0x29 = U+00E9.
    int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < n && i + std::size_t(k) < s.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + std::size_t(k)]) & 0x3F);
    // Moves by the announced length, so `i` can pass the end when the last sequence is cut short;
    // callers therefore test with < and >=, not for equality.
    i += std::size_t(n);
    return cp;
}

// The first `n` scalars of `s`, or none when `s` has no more than `n`.
std::optional<std::string_view> first_scalars(std::string_view s, std::size_t n)
{
    std::size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        next_scalar(s, i);
        ++count;
    }
    // Reaching the end means nothing was cut: "abc" with n = 3 gives none, with n = 2 gives "ab".
    if (i >= s.size())
        return std::nullopt;
    return s.substr(0, i);
}

std::size_t scalar_count(std::string_view s)
{
    std::size_t i = 0, count = 0;
    while (i < s.size()) {
        next_scalar(s, i);
        ++count;
    }
    return count;
}

// One scalar but three bytes in UTF-8, so its size() must not be used when counting towards
// TITLE_MAX. The fork suffix is ASCII, where bytes and scalars agree.
constexpr std::string_view ELLIPSIS = "\u2026";
constexpr std::string_view FORK_SUFFIX = " (fork)";

} // namespace

std::string_view status_name(SessionStatus s)
{
    switch (s) {
    case SessionStatus::Idle: return "idle";
    case SessionStatus::InProgress: return "in_progress";
    case SessionStatus::Completed: return "completed";
    }
    // Reached only by a value outside the enum, such as one made by a cast.
    return "idle";
}

std::string title_from_prompt(std::string_view prompt)
{
    // Line breaks and tabs part words; other controls and the bidi ones
    // go, or the sidebar would draw the title reordered.
    std::string spaced(prompt);
    for (auto& c : spaced)
        if (c == '\n' || c == '\r' || c == '\t' || c == '\v' || c == '\f')
            c = ' ';
    std::string title = clean_title(spaced);
    // A title of exactly 60 scalars comes back whole; from 61 on, the first 60 are kept, without
    // trailing space, and the ellipsis follows.
    auto head = first_scalars(title, TITLE_MAX);
    if (!head)
        return title;
    return std::string(trim_white_space_end(*head)) + std::string(ELLIPSIS);
}

std::string fork_title(std::string_view source_title)
{
    auto base = source_title;
    // One old suffix goes before the new one is added, so a fork of "Fix build (fork)" has that
    // same title instead of a growing tail.
    if (base.ends_with(FORK_SUFFIX))
        base.remove_suffix(FORK_SUFFIX.size());
    if (scalar_count(base) + scalar_count(FORK_SUFFIX) <= TITLE_MAX)
        return std::string(base) + std::string(FORK_SUFFIX);
    // Leaves room for the ellipsis and the suffix: 60 - 1 - 7 = 52 scalars of the base, at most 60
    // in all. A base of up to 53 scalars was already returned uncut above.
    auto head = first_scalars(base, TITLE_MAX - 1 - FORK_SUFFIX.size()).value_or(base);
    return std::string(trim_white_space_end(head)) + std::string(ELLIPSIS) + std::string(FORK_SUFFIX);
}

SessionIndexItem SessionIndexItem::make_new(NewArgs args)
{
    SessionIndexItem item;
    // Read once, so a new entry has equal created and modified times.
    auto now = now_rfc3339();
    item.created = now;
    item.modified = now;
    item.sessionId = std::move(args.session_id);
    item.harness = args.harness;
    item.cwd = std::move(args.cwd);
    item.projectPath = std::move(args.project_path);
    item.model = std::move(args.model);
    item.effort = args.effort;
    item.permissionMode = args.permission_mode;
    item.fast = args.fast;
    item.parentSessionId = std::move(args.parent_session_id);
    // A worktree name wins over a given branch: "x" yields branch "worktree-x". The name is read
    // for the branch before it is moved away.
    if (args.worktree_name) {
        item.branch = "worktree-" + *args.worktree_name;
        item.worktreeName = std::move(args.worktree_name);
    } else {
        item.branch = std::move(args.branch);
    }
    item.title = title_from_prompt(args.prompt);
    return item;
}

// Copies the settings and links, unread issue text included. Fields not assigned here keep their
// defaults: the fork has no threadId, is idle, and is neither archived, pinned nor hidden.
SessionIndexItem SessionIndexItem::fork(SessionIndexItem const& source, std::string new_id, std::optional<std::string> worktree_name)
{
    SessionIndexItem item;
    item.sessionId = std::move(new_id);
    item.forkFrom = source.sessionId;
    auto now = now_rfc3339();
    item.created = now;
    item.modified = now;
    item.harness = source.harness;
    item.projectPath = source.projectPath;
    item.model = source.model;
    item.effort = source.effort;
    item.permissionMode = source.permissionMode;
    item.fast = source.fast;
    item.issues = source.issues;
    item.parentSessionId = source.parentSessionId;
    if (worktree_name) {
        item.cwd = worktree_path(source.projectPath, *worktree_name);
        item.branch = "worktree-" + *worktree_name;
        item.worktreeName = std::move(worktree_name);
        item.worktreeRemoved = false;
    } else {
        // Without a worktree of its own the fork shares the source's directory, so it also takes
        // over whether that worktree was removed.
        item.cwd = source.cwd;
        item.branch = source.branch;
        item.worktreeRemoved = source.worktreeRemoved;
    }
    item.title = fork_title(source.title);
    return item;
}

// None means the effort is stored under its own word, or that there was none.
std::optional<Effort> stored_as(std::optional<Effort> effort)
{
    if (effort == Effort::Ultra)
        return Effort::Max;
    // pi's levels below low; an older reader takes them as low.
    if (effort == Effort::Off || effort == Effort::Minimal)
        return Effort::Low;
    return std::nullopt;
}

namespace {

// The efforts an effortAbove word may stand beside.
bool carries_word(std::optional<Effort> effort) { return effort == Effort::Max || effort == Effort::Low; }

} // namespace

SessionIndexItem encode_effort(SessionIndexItem item)
{
    if (auto older = stored_as(item.effort)) {
        // The own word is saved before the effort is overwritten. item.effort has a value here,
        // since stored_as gives none for an empty one.
        item.effortAbove = std::string(effort::name(*item.effort));
        item.effort = *older;
    } else if (!(carries_word(item.effort) && item.effortAbove && !effort::from_arg(*item.effortAbove))) {
        // Only a word this build does not know survives, and only beside max or low. A known word
        // left from an earlier choice must go: max with a stale "ultra" would be read back as
        // ultra.
        item.effortAbove.reset();
    }
    return item;
}

void decode_effort(SessionIndexItem& item)
{
    if (carries_word(item.effort) && item.effortAbove) {
        if (auto known = effort::from_arg(*item.effortAbove)) {
            item.effort = *known;
            item.effortAbove.reset();
        }
        // An unknown word stays in effortAbove, so the next encode_effort writes it out again.
        return;
    }
    item.effortAbove.reset();
}

std::string worktree_path(std::string_view project, std::string_view name)
{
    auto p = fs::path(std::string(project)) / ".claude" / "worktrees" / std::string(name);
    return lossy_utf8(p.native());
}

// The reverse of worktree_path: "/p/.claude/worktrees/x/" gives "/p". A path below the worktree,
// such as "/p/.claude/worktrees/x/src", gives none, as does one with no name after the mark.
std::optional<std::string> worktree_root_of(std::string_view path)
{
    constexpr std::string_view MARK = "/.claude/worktrees/";
    auto at = path.find(MARK);
    if (at == std::string_view::npos)
        return std::nullopt;
    auto rest = path.substr(at + MARK.size());
    while (rest.ends_with('/'))
        rest.remove_suffix(1);
    if (rest.empty() || rest.find('/') != std::string_view::npos)
        return std::nullopt;
    return std::string(path.substr(0, at));
}

// The current branch counts unless it is absent or empty or the worktree was removed; then the
// stored one answers.
std::optional<std::string> session_branch(SessionIndexItem const& item, std::optional<std::string> const& current)
{
    if (!item.worktreeRemoved && current && !current->empty())
        return current;
    return item.branch;
}

namespace {
// Carries the choice of form down to the issues' encoder, whose signature has no room for it. It
// holds for this thread only, so the encoding must run on the thread that made the StoredForm.
thread_local bool WRITING_STORED = false;
}

// `was` takes the old value before the body sets the flag, so nested guards work: an inner one
// ending leaves the flag on for the outer.
StoredForm::StoredForm() : was(WRITING_STORED) { WRITING_STORED = true; }
StoredForm::~StoredForm() { WRITING_STORED = was; }
bool StoredForm::active() { return WRITING_STORED; }

} // namespace tolk::store

namespace tolk::json {

namespace {

// `v` as compact text in its own order, repeated keys included, so a list
// kept unread is written back as it was read.
void copy_value(Writer& w, Value const& v)
{
    switch (v.type()) {
    case Type::Null:
        w.null();
        return;
    case Type::Bool:
        w.boolean(v.as_bool());
        return;
    case Type::Number:
        w.raw_number(v.raw_number());
        return;
    case Type::String:
        w.string(v.as_string());
        return;
    case Type::Array:
        w.begin_array();
        for (auto const& item : v.items())
            copy_value(w, item);
        w.end_array();
        return;
    case Type::Object:
        w.begin_object();
        for (auto const& member : v.members()) {
            w.key(member.key);
            copy_value(w, member.value);
        }
        w.end_object();
        return;
    }
}

} // namespace

bool Codec<store::LinkedIssues>::decode(Value const& v, store::LinkedIssues& out, Decoder&)
{
    // A decoder of its own keeps the failure out of the caller's, which would otherwise reject the
    // whole item; its message ends up in `why`.
    Decoder inner;
    std::vector<IssueRef> refs;
    if (read(v, refs, inner)) {
        out = store::LinkedIssues(std::move(refs));
        return true;
    }
    // Starts from an empty list, so nothing already in `out` stays beside the unread text.
    out = store::LinkedIssues {};
    Writer w;
    copy_value(w, v);
    out.unread = w.take();
    out.why = inner.message();
    return true;
}

void Codec<store::LinkedIssues>::encode(Writer& w, store::LinkedIssues const& issues)
{
    if (issues.unread && store::StoredForm::active()) {
        w.raw_value(*issues.unread);
        return;
    }
    // The cast picks the plain vector's codec; without it this encoder would be chosen again and
    // call itself. An unread list outside StoredForm is empty here and goes out as [].
    write(w, static_cast<std::vector<IssueRef> const&>(issues));
}

namespace {
// Must keep the order of SessionStatus, because status_from casts the index to the enum.
constexpr std::array<std::string_view, 3> STATUS_NAMES = { "idle", "in_progress", "completed" };

bool status_from(std::string_view text, store::SessionStatus& out)
{
    for (std::size_t i = 0; i < STATUS_NAMES.size(); ++i)
        if (text == STATUS_NAMES[i]) {
            out = store::SessionStatus(i);
            return true;
        }
    return false;
}
}

bool Codec<store::SessionStatus>::decode(Value const& v, store::SessionStatus& out, Decoder& d)
{
    // Also the externally tagged form of a unit variant: {"idle":null}.
    if (v.is_object() && v.size() == 1 && v.members()[0].value.is_null()) {
        auto key = v.members()[0].key;
        if (status_from(key, out))
            return true;
        // {"done":null} is reported as an unknown variant, while {"idle":1} does not match this
        // form and falls through to the type error below.
        return d.unknown_variant(v, key, STATUS_NAMES);
    }
    if (!v.is_string())
        return d.invalid_type(v, "enum SessionStatus");
    if (status_from(v.as_string(), out))
        return true;
    return d.unknown_variant(v, v.as_string(), STATUS_NAMES);
}

// Writes the plain string only, so a status read in the tagged form becomes a string at the next
// write.
void Codec<store::SessionStatus>::encode(Writer& w, store::SessionStatus const& s)
{
    w.string(store::status_name(s));
}

} // namespace tolk::json
