#pragma once
// One session's entry in the session index, its JSON form and the helpers
// that build entries for new and forked sessions.
#include "events/harness.h"
#include "events/models.h"
#include "events/permission_mode.h"
#include "json/codec.h"
#include "events/issue_ref.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::store {

namespace fs = std::filesystem;

enum class SessionStatus { Idle, InProgress, Completed };
std::string_view status_name(SessionStatus s);

// The issues linked to a session. A stored list this build cannot read (an
// issue without "url", a tracker it does not know) spoils neither the item
// nor the index: the session reads without links, the list's text is kept
// as it was read and every rewrite of the index puts it back (see
// StoredForm), and edits of those links are refused.
struct LinkedIssues : std::vector<IssueRef> {
    LinkedIssues() = default;
    LinkedIssues(std::vector<IssueRef> refs) : std::vector<IssueRef>(std::move(refs)) {}
    LinkedIssues(std::initializer_list<IssueRef> refs) : std::vector<IssueRef>(refs) {}
    // The stored list's compact text, when it could not be read.
    std::optional<std::string> unread;
    // Why not, in the reader's words.
    std::string why;
};

// While one lives on this thread, items are written in their stored form:
// linked issues that could not be read go back as they were read. Only the
// index's writer makes one; answers and events leave such links out.
class StoredForm {
public:
    StoredForm();
    ~StoredForm();
    StoredForm(StoredForm const&) = delete;
    StoredForm& operator=(StoredForm const&) = delete;
    static bool active();

private:
    bool was;
};

struct SessionIndexItem {
    std::string sessionId;
    Harness harness;
    std::string cwd;
    std::string projectPath;
    std::optional<std::string> branch;
    std::optional<std::string> worktreeName;
    bool worktreeRemoved = false;
    std::string title;
    ModelId model;
    std::optional<Effort> effort;
    // An effort word kept beside "max" or "low" for a build that knows it.
    std::optional<std::string> effortAbove;
    ApprovalPolicy permissionMode = ApprovalPolicy::Auto;
    bool fast = false;
    SessionStatus status = SessionStatus::Idle;
    std::optional<std::string> forkFrom;
    std::optional<std::string> threadId;
    // threadId names a conversation the agent has not made yet (Claude Code
    // after a /clear, or once its transcript was swept): a restart starts
    // it under that id instead of resuming it. Written only when set.
    bool threadFresh = false;
    LinkedIssues issues;
    std::optional<std::string> parentSessionId;
    std::string created;
    std::string modified;
    bool archived = false;
    bool pinned = false;
    bool hidden = false;
    // Keys this build does not know, written back sorted after `hidden`.
    json::Json extra = json::Json::object();

    struct NewArgs {
        std::string session_id;
        Harness harness;
        std::string cwd;
        std::string project_path;
        std::optional<std::string> worktree_name;
        std::optional<std::string> branch;
        std::string_view prompt;
        ModelId model;
        std::optional<Effort> effort;
        ApprovalPolicy permission_mode = ApprovalPolicy::Auto;
        bool fast = false;
        std::optional<std::string> parent_session_id;
    };
    static SessionIndexItem make_new(NewArgs args);
    static SessionIndexItem fork(SessionIndexItem const& source, std::string new_id, std::optional<std::string> worktree_name);
};

// What an effort an older reader does not know is stored as: "ultra" as
// "max", pi's "off" and "minimal" as "low"; none for the others.
std::optional<Effort> stored_as(std::optional<Effort> effort);
// The stored form: such an effort goes out as the older word, with its own
// word in effortAbove ("max" + "ultra", "low" + "off").
SessionIndexItem encode_effort(SessionIndexItem item);
// The read side: a known effortAbove word under "max" or "low" becomes the effort.
void decode_effort(SessionIndexItem& item);

// Titles are cut to this many characters (Unicode scalar values).
constexpr std::size_t TITLE_MAX = 60;
// Made from the first prompt (or a name given): one line without control
// or bidi characters, cut to TITLE_MAX.
std::string title_from_prompt(std::string_view prompt);
std::string fork_title(std::string_view source_title);

std::string worktree_path(std::string_view project, std::string_view name);
std::optional<std::string> worktree_root_of(std::string_view path);
std::optional<std::string> session_branch(SessionIndexItem const& item, std::optional<std::string> const& current);

} // namespace tolk::store

namespace tolk::json {

template<>
struct Codec<store::SessionStatus> {
    static bool decode(Value const& v, store::SessionStatus& out, Decoder& d);
    static void encode(Writer& w, store::SessionStatus const& s);
};

template<>
struct Codec<store::LinkedIssues> {
    // Never fails: an unreadable list is kept as text (LinkedIssues).
    static bool decode(Value const& v, store::LinkedIssues& out, Decoder& d);
    static void encode(Writer& w, store::LinkedIssues const& issues);
};

template<>
inline constexpr auto RECORD<store::SessionIndexItem> = record("SessionIndexItem",
    required("sessionId", &store::SessionIndexItem::sessionId),
    required("harness", &store::SessionIndexItem::harness),
    required("cwd", &store::SessionIndexItem::cwd),
    required("projectPath", &store::SessionIndexItem::projectPath),
    optional("branch", &store::SessionIndexItem::branch),
    optional("worktreeName", &store::SessionIndexItem::worktreeName),
    defaulted("worktreeRemoved", &store::SessionIndexItem::worktreeRemoved),
    required("title", &store::SessionIndexItem::title),
    defaulted("model", &store::SessionIndexItem::model),
    optional("effort", &store::SessionIndexItem::effort),
    optional_omitted("effortAbove", &store::SessionIndexItem::effortAbove),
    defaulted("permissionMode", &store::SessionIndexItem::permissionMode, ApprovalPolicy::Auto),
    defaulted("fast", &store::SessionIndexItem::fast),
    defaulted("status", &store::SessionIndexItem::status),
    optional("forkFrom", &store::SessionIndexItem::forkFrom),
    optional("threadId", &store::SessionIndexItem::threadId),
    defaulted_omitted("threadFresh", &store::SessionIndexItem::threadFresh),
    defaulted("issues", &store::SessionIndexItem::issues),
    optional("parentSessionId", &store::SessionIndexItem::parentSessionId),
    required("created", &store::SessionIndexItem::created),
    required("modified", &store::SessionIndexItem::modified),
    required("archived", &store::SessionIndexItem::archived),
    required("pinned", &store::SessionIndexItem::pinned),
    defaulted("hidden", &store::SessionIndexItem::hidden),
    rest(&store::SessionIndexItem::extra));

} // namespace tolk::json
