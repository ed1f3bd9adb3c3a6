#include "store/item_log.h"

#include "base/ids.h"
#include "base/safe_text.h"
#include "base/user_home.h"
#include "base/utf8.h"
#include "events/event.h"
#include "events/models.h"
#include "git/git.h"
#include "json/value.h"
#include "store/home.h"
#include "store/session_log.h"

#include <climits>
#include <cstdio>
#include <map>
#include <mutex>
#include <sys/stat.h>

namespace tolk::store {

namespace {

// The last record this process wrote into each log, and where the log
// ended after it: an edit that changes nothing the record holds writes no
// line while nothing came after that one. Another process's record may have
// (pin here, unpin there, pin here again): the log's last word is then not
// ours, and ours is written again.
struct Noted {
    IndexRecord record;
    LogEnd end;
};
std::mutex NOTED_MUTEX;
std::map<std::string, Noted> NOTED;

// A name no agent or git makes longer: a longer one is no name of theirs.
constexpr std::size_t WORD_MAX = 255;

// Text from a log that stands for a name (a model, a thread, a branch):
// kept only when it is valid UTF-8 without control characters.
std::optional<std::string> clean_word(std::optional<std::string> const& text)
{
    if (!text || text->empty() || text->size() > WORD_MAX || !is_valid_utf8(*text) || has_control_chars(*text))
        return std::nullopt;
    return text;
}

// Another session's id: the session itself is no parent or source of its own.
std::optional<std::string> clean_id(std::optional<std::string> const& id, std::string const& self)
{
    if (!id || *id == self || !check_session_id(*id))
        return std::nullopt;
    return id;
}

// A thread as its agent names it. Claude Code's conversations are UUIDs,
// and its --resume takes any word after it, an option too; the others
// take theirs inside a JSON request.
std::optional<std::string> clean_thread(std::optional<std::string> const& thread, Harness harness)
{
    auto word = clean_word(thread);
    if (!word)
        return std::nullopt;
    if (harness.kind() == HarnessKind::ClaudeCode ? !is_uuid_text(*word) : word->find(' ') != std::string::npos)
        return std::nullopt;
    return word;
}

// A model the agent runs, by its id.
ModelId clean_model(std::optional<std::string> const& model, Harness harness)
{
    auto word = clean_word(model);
    if (!word || !events::models::runs_on(ModelId(*word), harness))
        return ModelId();
    return ModelId(*word);
}

bool is_time(std::string const& text)
{
    return !text.empty() && parse_rfc3339(text).has_value();
}

std::optional<ApprovalPolicy> approval_from_word(std::string const& word)
{
    auto decoded = json::decode<ApprovalPolicy>(json::encode(word));
    if (!decoded)
        return std::nullopt;
    return *decoded;
}

// What an agent reported as its mode, for a log written before records.
ApprovalPolicy approval_from_reported(PermissionMode mode)
{
    switch (mode) {
    case PermissionMode::Plan: return ApprovalPolicy::Plan;
    case PermissionMode::AcceptEdits:
    case PermissionMode::Auto: return ApprovalPolicy::Auto;
    case PermissionMode::DontAsk: return ApprovalPolicy::DontAsk;
    case PermissionMode::BypassPermissions: return ApprovalPolicy::BypassPermissions;
    case PermissionMode::Default:
    case PermissionMode::Manual: break;
    }
    return ApprovalPolicy::Manual;
}

std::string file_time(fs::path const& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return now_rfc3339();
    char text[40] = {};
    std::tm parts {};
    ::gmtime_r(&st.st_mtim.tv_sec, &parts);
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(text + n, sizeof text - n, ".%03ldZ", long(st.st_mtim.tv_nsec / 1'000'000));
    return text;
}

// Whether a rebuilt item's worktree is its own comes from its record: a
// fork made "here" works in its source's worktree and owns none, and an
// owner removes its worktree with it.
enum class Owned { AsRecorded, FromFolder };

// The folder a rebuilt item runs in, and the worktree it names.
void place(SessionIndexItem& item, std::string const& cwd, std::optional<std::string> const& project,
    std::optional<std::string> const& worktree_name, std::optional<std::string> const& branch, bool worktree_removed,
    Owned owned)
{
    item.cwd = cwd;
    item.projectPath = project && is_clean_dir(*project) ? *project : cwd;
    item.worktreeRemoved = worktree_removed;
    item.branch = clean_word(branch);
    if (worktree_name && git::is_valid_worktree_name(*worktree_name)
        && worktree_path(item.projectPath, *worktree_name) == cwd) {
        item.worktreeName = worktree_name;
    } else if (owned == Owned::AsRecorded) {
        item.worktreeName.reset();
    } else if (auto root = worktree_root_of(cwd)) {
        item.projectPath = *root;
        item.worktreeName = fs::path(cwd).filename().string();
        if (!git::is_valid_worktree_name(*item.worktreeName))
            item.worktreeName.reset();
        else if (!item.branch)
            item.branch = "worktree-" + *item.worktreeName;
    } else {
        item.worktreeName.reset();
    }
}

std::string home_folder()
{
    auto home = user_home_dir();
    return home ? home->string() : std::string("/");
}

} // namespace

IndexRecord record_of(SessionIndexItem const& item)
{
    std::optional<std::string> effort;
    if (item.effort)
        effort = std::string(effort::name(*item.effort));
    json::Json issues;
    if (!item.issues.empty() || item.issues.unread) {
        StoredForm stored; // links this build cannot read go as they were read
        if (auto parsed = json::Json::parse(json::encode(item.issues)))
            issues = std::move(*parsed);
    }
    return IndexRecord {
        .cwd = item.cwd,
        .projectPath = item.projectPath,
        .branch = item.branch,
        .worktreeName = item.worktreeName,
        .worktreeRemoved = item.worktreeRemoved,
        .title = item.title,
        .model = item.model.text,
        .effort = std::move(effort),
        .effortAbove = item.effortAbove,
        .permissionMode = std::string(wire_name(item.permissionMode)),
        .fast = item.fast,
        .threadId = item.threadId,
        .threadFresh = item.threadFresh,
        .issues = std::move(issues),
        .forkFrom = item.forkFrom,
        .parentSessionId = item.parentSessionId,
        .created = item.created,
        .modified = item.modified,
        .status = item.status == SessionStatus::Completed ? std::string(status_name(item.status)) : std::string(),
        .archived = item.archived,
        .pinned = item.pinned,
        .hidden = item.hidden,
    };
}

std::string record_line(SessionIndexItem const& item, std::uint64_t seq)
{
    return event_line(AgentEvent::mint(item.sessionId, item.harness, seq, std::nullopt, std::nullopt, record_of(item)));
}

void note_item(SessionIndexItem const& item)
{
    if (!check_session_id(item.sessionId))
        return;
    auto dir = sync::app_subdir("sessions");
    if (!dir)
        return;
    auto path = *dir / (item.sessionId + ".jsonl");
    auto record = record_of(item);
    {
        std::lock_guard lock(NOTED_MUTEX);
        auto found = NOTED.find(item.sessionId);
        if (found != NOTED.end() && found->second.record == record && log_end(path) == found->second.end)
            return;
    }
    LogEnd end;
    auto written = append_log_line(
        path, [&](std::optional<std::uint64_t> last) { return record_line(item, last.value_or(0)); }, LogCreate::No, &end);
    if (!written) {
        std::fprintf(stderr, "[session log] could not note the item of %s in %s: %s\n", item.sessionId.c_str(),
            display_path(path).c_str(), written.error().chain().c_str());
        return;
    }
    std::lock_guard lock(NOTED_MUTEX);
    if (*written)
        NOTED[item.sessionId] = Noted { std::move(record), end };
    else
        NOTED.erase(item.sessionId);
}

std::string clean_title(std::string_view text)
{
    return std::string(trim_white_space(safe_text(text, Shown::Title)));
}

bool is_clean_dir(std::string_view path)
{
    if (path.empty() || path.front() != '/' || path.size() > PATH_MAX || !is_valid_utf8(path) || has_control_chars(path))
        return false;
    // Said plainly: "." and ".." would make the folder another than it reads.
    for (auto const& part : fs::path(path))
        if (part == "." || part == "..")
            return false;
    return true;
}

Result<std::optional<SessionIndexItem>> item_from_log(fs::path const& path, std::string const& id)
{
    std::optional<Harness> harness;
    std::optional<IndexRecord> record;
    std::optional<std::string> cwd, model, prompt_title, first_ts, last_ts;
    std::optional<PermissionMode> reported_mode;
    auto walked = for_each_log_event(path, [&](AgentEvent& event) -> Result<void> {
        if (!harness)
            harness = event.harness;
        if (is_time(event.ts)) {
            if (!first_ts)
                first_ts = event.ts;
            last_ts = event.ts;
        }
        if (auto* noted = std::get_if<IndexRecord>(&event.payload)) {
            // Another session's record (a log copied under this name) or
            // another agent's stands for another conversation.
            if (event.sessionId == id && event.harness == *harness)
                record = std::move(*noted);
            return {};
        }
        bool top = !event.subagent;
        if (auto const* started = std::get_if<TurnStarted>(&event.payload); started && top) {
            if (!cwd && started->info.cwd && !started->info.cwd->empty())
                cwd = started->info.cwd;
            if (started->info.model && !started->info.model->empty())
                model = started->info.model;
            if (started->info.settings && started->info.settings->approvalPolicy)
                reported_mode = started->info.settings->approvalPolicy;
        } else if (auto const* prompt = std::get_if<UserMessage>(&event.payload); prompt && top) {
            if (!prompt_title && !prompt->text.empty())
                prompt_title = title_from_prompt(prompt->text);
            if (!cwd && prompt->cwd && !prompt->cwd->empty())
                cwd = prompt->cwd;
        }
        return {};
    });
    if (!walked)
        return std::move(walked).error();
    if (!harness)
        return std::optional<SessionIndexItem>();
    if (!harness->recognized())
        return Fail("it was written by an agent this build does not know (\"" + excerpt(lossy_utf8(harness->wire_name()))
            + "\")");

    SessionIndexItem item;
    item.sessionId = id;
    item.harness = *harness;
    if (record) {
        std::string dir = is_clean_dir(record->cwd) ? record->cwd
            : is_clean_dir(record->projectPath)     ? record->projectPath
            : cwd && is_clean_dir(*cwd)             ? *cwd
                                                    : home_folder();
        place(item, dir, record->projectPath, record->worktreeName, record->branch, record->worktreeRemoved,
            Owned::AsRecorded);
        item.title = title_from_prompt(record->title);
        item.model = clean_model(record->model, *harness);
        if (record->effort)
            item.effort = effort::from_arg(*record->effort);
        item.effortAbove = clean_word(record->effortAbove);
        decode_effort(item);
        item.permissionMode = approval_from_word(record->permissionMode).value_or(ApprovalPolicy::Manual);
        item.fast = record->fast;
        item.threadId = clean_thread(record->threadId, *harness);
        item.threadFresh = record->threadFresh && item.threadId.has_value();
        if (!record->issues.is_null())
            if (auto issues = json::decode<LinkedIssues>(record->issues.dump()))
                item.issues = std::move(*issues);
        item.forkFrom = clean_id(record->forkFrom, id);
        item.parentSessionId = clean_id(record->parentSessionId, id);
        if (is_time(record->created))
            item.created = record->created;
        if (is_time(record->modified))
            item.modified = record->modified;
        // A turn that was running is over once the list is made again.
        if (record->status == status_name(SessionStatus::Completed))
            item.status = SessionStatus::Completed;
        item.archived = record->archived;
        item.pinned = record->pinned;
        item.hidden = record->hidden && item.parentSessionId.has_value();
    } else {
        std::string dir = cwd && is_clean_dir(*cwd) ? *cwd : home_folder();
        place(item, dir, std::nullopt, std::nullopt, std::nullopt, false, Owned::FromFolder);
        item.title = clean_title(prompt_title.value_or(std::string()));
        // What Claude Code reports is the model it ran ("claude-opus-5-6"),
        // which its next start may not take: only a model of its own list.
        if (auto word = clean_word(model)) {
            if (ModelId reported(*word); events::models::runs_on(reported, *harness))
                item.model = std::move(reported);
            else if (auto named = events::models::id_for_arg(*word, *harness))
                item.model = std::move(*named);
        }
        // Nothing said what the user chose: the mode that asks before it edits.
        item.permissionMode = reported_mode ? approval_from_reported(*reported_mode) : ApprovalPolicy::Manual;
    }
    if (item.title.empty())
        item.title = "Recovered session";
    if (item.created.empty())
        item.created = first_ts.value_or(file_time(path));
    if (item.modified.empty())
        item.modified = last_ts.value_or(item.created);
    return std::optional<SessionIndexItem>(std::move(item));
}

} // namespace tolk::store
