// Sessions created through the companion CLI: the caller's settings
// inherited, the nesting limit, the base branch, the new session started
// through the session manager.
#include "orchestration/orchestration.h"

#include "base/ids.h"
#include "base/utf8.h"
#include "command/emit.h"
#include "events/model_listing.h"
#include "events/models.h"
#include "git/git.h"
#include "harness/codex/models.h"
#include "issues/issues.h"
#include "session/prompt_entry.h"
#include "store/index.h"

#include <filesystem>

namespace tolk::orchestration {

namespace {

namespace fs = std::filesystem;
using store::SessionIndexItem;

// A caller this many levels below a top-level session may not create more:
// a spawned session may spawn, its children may not. Counting stops here.
constexpr int MAX_DEPTH = 2;

// These names appear in the error text of resolve_harness and decide nothing themselves:
// Harness::from_wire_name does the recognizing. A newly supported harness has to be added here by
// hand, or the hint will leave it out.
constexpr std::string_view HARNESS_NAMES = "claude_code, codex, pi, fx, grok";

// Tests one code point against the Unicode White_Space set. U+200B, the zero-width space, lies
// just past the 0x2000 to 0x200a range and is not in the set, so a prompt made of it alone counts
// as content.
bool is_unicode_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Decodes well-formed UTF-8 only; the request reader has checked it.
bool blank(std::string_view text)
{
    // Empty text never enters the loop and is reported as blank, so callers need no separate test
    // for it.
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        char32_t cp = c;
        std::size_t len = 1;
        // The tests run from the highest lead byte down, because a four-byte lead would also pass
        // the lower bounds. The mask strips the length bits: the bytes e3 80 80 start as 0x3 and,
        // after two shifts by six, become 0x3000, the ideographic space.
        if (c >= 0xf0)
            cp = c & 0x07, len = 4;
        else if (c >= 0xe0)
            cp = c & 0x0f, len = 3;
        else if (c >= 0xc0)
            cp = c & 0x1f, len = 2;
        // The second bound stops the read at the end of the view, should a sequence be cut short
        // there.
        for (std::size_t k = 1; k < len && i + k < text.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
        if (!is_unicode_space(cp))
            return false;
        i += len;
    }
    return true;
}

// False when there is no caller, so code that tests this first may then read the caller without
// another check. Effort and the fast flag are inherited under this condition.
bool same_harness(std::optional<SessionIndexItem> const& caller, Harness harness)
{
    return caller && caller->harness == harness;
}

// Counts the parent links above the caller, loading one index entry per step. A top-level session
// gives 0, its child 1, and a grandchild 2. An index read that fails is passed on as an error, so
// an unknown depth is not mistaken for a shallow one.
rt::Task<Result<int>> depth_of(SessionIndexItem const& caller)
{
    int depth = 0;
    auto link = caller.parentSessionId;
    while (link) {
        // Counted before the parent is loaded: at the limit the answer is already known and the
        // next read is saved. The cap also ends the walk if the stored links should form a loop.
        if (++depth >= MAX_DEPTH)
            break;
        auto parent = co_await store::get_session_index_item(*link);
        if (!parent)
            co_return std::move(parent).error();
        // The parent is gone from the index. Its link has been counted, but nothing above it can
        // be followed, so the chain ends here without an error.
        if (!*parent)
            break;
        link = (*parent)->parentSessionId;
    }
    co_return depth;
}

// An explicit word wins, then the caller's harness, then Claude Code. A word that is not
// recognized is an error and does not fall back to the caller's choice.
Result<Harness> resolve_harness(std::optional<std::string> const& word, std::optional<SessionIndexItem> const& caller)
{
    if (word) {
        auto harness = Harness::from_wire_name(*word);
        if (!harness.recognized())
            return Fail("unknown harness " + quote_word(*word) + " \u2014 try " + std::string(HARNESS_NAMES));
        return harness;
    }
    if (caller)
        return caller->harness;
    return Harness(HarnessKind::ClaudeCode);
}

// Resolved after the harness, since the same word is looked up per harness. The caller is taken by
// reference across suspension points; that holds because create_session keeps it in its own frame
// and awaits this task at once.
rt::Task<Result<ModelId>> resolve_model(std::optional<std::string> word, Harness harness,
    std::optional<SessionIndexItem> const& caller)
{
    bool codex = harness.kind() == HarnessKind::Codex;
    if (word) {
        std::optional<ModelId> id;
        // Codex words are matched against a model list that has to be awaited; for the other
        // harnesses the lookup needs no list.
        if (codex) {
            auto listed = co_await events::models::list_models(harness);
            id = harness::codex::models::id_for_arg(*word, listed);
        } else
            id = events::models::id_for_arg(*word, harness);
        if (!id)
            co_return Fail(events::models::unknown_model_message(*word, harness));
        co_return *id;
    }
    // The caller's model is kept only if it runs on the chosen harness, so switching the harness
    // without naming a model falls through to that harness's default.
    if (caller && events::models::runs_on(caller->model, harness))
        co_return caller->model;
    if (codex) {
        auto listed = co_await events::models::list_models(harness);
        co_return harness::codex::models::pick_default(listed);
    }
    // A harness without a default yields a default-constructed ModelId, not a failure.
    co_return events::models::default_model_for(harness).value_or(ModelId());
}

// The two layers differ: a failed Result means an unknown word, while a successful one holding an
// empty optional means that no effort was chosen.
Result<std::optional<Effort>> resolve_effort(std::optional<std::string> const& word,
    std::optional<SessionIndexItem> const& caller, Harness harness)
{
    if (word) {
        auto effort = effort::from_arg(*word);
        if (!effort)
            return Fail("unknown effort " + quote_word(*word) + " \u2014 try low, medium, high, xhigh, max or ultra");
        return std::optional<Effort>(effort);
    }
    // Inherited by harness, not by model: a caller on the same harness passes on its effort even
    // when the request names another model.
    if (same_harness(caller, harness))
        return caller->effort;
    return std::optional<Effort>();
}

// Turns the "from" word into the ref the new session starts at. The index is asked first, so a
// word that is both a session id and a branch name is taken as the session. The result is the
// branch name or the word as given, not the commit it resolves to; resolve_commit serves here as
// an existence check.
rt::Task<Result<std::string>> resolve_base(std::string from, std::string project)
{
    auto source = co_await store::get_session_index_item(from);
    if (!source)
        co_return std::move(source).error();
    if (*source) {
        auto current = co_await git::current_branch((*source)->cwd);
        auto branch = store::session_branch(**source, current);
        if (!branch || branch->empty())
            co_return Fail("session " + from
                + " is on no branch \u2014 a detached HEAD, or a directory that is not a repository. Pass a branch or a commit instead.");
        // Checked in the target project, not in the source session's folder, because the new
        // session starts in the project and the two may be different repositories.
        if (!co_await git::resolve_commit(project, *branch))
            co_return Fail("session " + from + " is on branch " + *branch + ", which " + project
                + " does not have \u2014 check the two are the same repository, and that the branch still exists");
        co_return *branch;
    }
    if (!co_await git::resolve_commit(project, from))
        co_return Fail(from + " is neither a session id nor a branch, tag or commit in " + project);
    co_return from;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// As the command table does: a path or a name is read by the system only up
// to its first NUL, so "/repo\0x" would run in /repo. The prompt is text for
// the agent, where a NUL is content.
Result<void> refuse_nul(proto::CreateSession const& request)
{
    // The table holds pointers, so no string is copied, and its keys are the ones used on the
    // wire, so the error names the field as the sender wrote it. A new optional path or name in
    // the request needs a row here to be covered.
    std::pair<char const*, std::optional<std::string> const*> const named[] = {
        { "projectPath", &request.projectPath },
        { "model", &request.model },
        { "effort", &request.effort },
        { "harness", &request.harness },
        { "parentSessionId", &request.parentSessionId },
        { "from", &request.from },
    };
    for (auto [key, value] : named)
        if (*value && has_nul(**value))
            return Fail(std::string(key) + " must not contain a NUL byte");
    for (auto const& issue : request.issues)
        if (has_nul(issue))
            return Fail("issues must not contain a NUL byte");
    return Ok();
}

} // namespace

// Makes a caller's word readable inside an error message: a"b comes out as "a\"b", and a line feed
// as backslash n, so it cannot split the message. Bytes outside the five cases pass unchanged,
// which keeps UTF-8 sequences whole.
std::string quote_word(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out + "\"";
}

bool is_blank(std::string_view text) { return blank(text); }

// The requested path wins over the caller's project; the result is empty only when neither exists.
std::optional<std::string> project_from(std::optional<std::string> const& project_path,
    std::optional<SessionIndexItem> const& caller)
{
    std::optional<std::string> path = project_path;
    if (!path && caller)
        path = caller->projectPath;
    if (!path)
        return std::nullopt;
    std::error_code ec;
    // The error_code overload reports a missing folder without throwing. The path is then returned
    // as given, and create_session has it judged by check_project_folder, whose error is sent
    // back.
    auto canonical = fs::canonical(*path, ec);
    if (ec)
        return path;
    // Symlinks and dot segments are resolved by now, so two spellings of one folder give the same
    // project string.
    return lossy_utf8(canonical.native());
}

proto::SessionSummary summarize(SessionIndexItem const& item)
{
    return proto::SessionSummary {
        .sessionId = item.sessionId,
        .title = item.title,
        .cwd = item.cwd,
        .projectPath = item.projectPath,
        .branch = item.branch,
        .worktreeName = item.worktreeName,
        .status = std::string(store::status_name(item.status)),
        .modified = item.modified,
        .parentSessionId = item.parentSessionId,
        .hidden = item.hidden,
    };
}

// Every check and lookup runs before send_msg, so a refused request starts nothing. The order
// matters: the project must be known before the base is looked up in it, and the harness before
// model, effort and the fast flag. The request is taken by value so that the coroutine frame owns
// it across suspensions.
rt::Task<Result<proto::Response>> create_session(proto::CreateSession request)
{
    if (auto clean = refuse_nul(request); !clean)
        co_return std::move(clean).error();
    if (blank(request.prompt))
        co_return Fail("a session needs a prompt");
    // As link_issues does: a word that names no issue is refused by name
    // before anything starts, not started with nothing linked.
    for (auto const& issue : request.issues)
        if (!issues::parse_identifier(issue))
            co_return Fail(issue + " is not an issue identifier");
    std::optional<SessionIndexItem> caller;
    if (request.parentSessionId) {
        // Two failures are told apart: the index could not be read, or it was read and holds no
        // such session.
        auto found = co_await store::get_session_index_item(*request.parentSessionId);
        if (!found)
            co_return std::move(found).error();
        if (!*found)
            co_return Fail("no session " + *request.parentSessionId);
        caller = std::move(**found);
        auto depth = co_await depth_of(*caller);
        if (!depth)
            co_return std::move(depth).error();
        if (*depth >= MAX_DEPTH)
            co_return Fail("this session is " + std::to_string(*depth)
                + " levels deep already \u2014 a spawned session may create sessions, but those may not create more. Ask the user to start the next batch from a top-level session.");
    }
    if (request.hidden && !caller)
        co_return Fail("--hidden needs a calling session: a hidden session shows only in its parent's crew");
    // The program sends its own folder made absolute; a relative path here
    // would be taken from the back end's working directory.
    if (request.projectPath && !fs::path(*request.projectPath).is_absolute())
        co_return Fail("the project folder must be an absolute path: " + *request.projectPath);
    auto project = project_from(request.projectPath, caller);
    if (!project)
        co_return Fail("no project to create the session in \u2014 pass --project, or run this from inside a repo");
    if (auto folder = session::check_project_folder(*project); !folder)
        co_return std::move(folder).error();
    auto harness = resolve_harness(request.harness, caller);
    if (!harness)
        co_return std::move(harness).error();
    auto model = co_await resolve_model(request.model, *harness, caller);
    if (!model)
        co_return std::move(model).error();
    auto effort = resolve_effort(request.effort, caller, *harness);
    if (!effort)
        co_return std::move(effort).error();
    // The request has no field for this, so a spawned session takes the caller's permission mode,
    // even on another harness.
    ApprovalPolicy policy = caller ? caller->permissionMode : ApprovalPolicy::Auto;
    // Presence is tested, not the value: an explicit false overrides a caller that has it on.
    bool fast = request.fast ? *request.fast : same_harness(caller, *harness) ? caller->fast : false;
    std::optional<std::string> base;
    if (request.from) {
        auto resolved = co_await resolve_base(*request.from, *project);
        if (!resolved)
            co_return std::move(resolved).error();
        base = std::move(*resolved);
    }

    // Built before the co_await: g++ 12 destroys an aggregate temporary of a
    // co_await expression on every exit of the coroutine, also the early
    // ones above that never built it (free() of garbage, seen here).
    session::SendRequest start {
        .session_id = uuid_v7(),
        .prompt = std::move(request.prompt),
        .harness = *harness,
        .model = std::move(model->text),
        .effort = *effort,
        .permission_mode = policy,
        .fast = fast,
        .cwd = *project,
        .use_worktree = true,
        .is_new_session = true,
        .hidden = request.hidden,
        .parent_session_id = request.parentSessionId,
        .base_ref = base,
        .issues = std::move(request.issues),
    };
    // The first step that starts anything. The base was copied into the request, not moved,
    // because the reply below still needs it.
    auto outcome = co_await session::send_msg(std::move(start));
    if (!outcome)
        co_return std::move(outcome).error();
    if (!outcome->snapshot)
        co_return Fail("the session was created but returned no index entry");
    auto item = std::move(outcome->snapshot->item);
    // The title run may have named the session while it started, and its
    // "session_title" went out before the page knew the session: announce
    // the title as it is stored now, not as it was when the prompt was sent.
    if (auto now = co_await store::get_session_index_item(item.sessionId); now && *now)
        item.title = std::move((*now)->title);
    command::emit_json("session_created", json::encode(store::encode_effort(item)));
    // The reply carries the resolved base, so a caller that passed a session id learns which
    // branch was used.
    co_return proto::Response { proto::Created { .session = summarize(std::move(item)), .base_ref = std::move(base) } };
}

} // namespace tolk::orchestration
