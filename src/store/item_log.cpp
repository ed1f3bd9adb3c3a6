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

#include <cstdio>
#include <map>
#include <mutex>
#include <sys/stat.h>

namespace tolk::store {

namespace {

// The last record this process wrote into each log: an edit that changes
// nothing the record holds (a status, most touches) writes no line.
std::mutex NOTED_MUTEX;
std::map<std::string, IndexRecord> NOTED;

// Text from a log that stands for a name (a model, a thread, a branch):
// kept only when it is valid UTF-8 without control characters.
std::optional<std::string> clean_word(std::optional<std::string> const& text)
{
    if (!text || text->empty() || !is_valid_utf8(*text) || has_control_chars(*text))
        return std::nullopt;
    return text;
}

std::optional<std::string> clean_id(std::optional<std::string> const& id)
{
    if (!id || !check_session_id(*id))
        return std::nullopt;
    return id;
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

// The folder a rebuilt item runs in, and the worktree it names.
void place(SessionIndexItem& item, std::string const& cwd, std::optional<std::string> const& project,
    std::optional<std::string> const& worktree_name, std::optional<std::string> const& branch, bool worktree_removed)
{
    item.cwd = cwd;
    item.projectPath = project && is_clean_dir(*project) ? *project : cwd;
    item.worktreeRemoved = worktree_removed;
    item.branch = clean_word(branch);
    if (worktree_name && git::is_valid_worktree_name(*worktree_name)
        && worktree_path(item.projectPath, *worktree_name) == cwd) {
        item.worktreeName = worktree_name;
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
    return IndexRecord {
        .cwd = item.cwd,
        .projectPath = item.projectPath,
        .branch = item.branch,
        .worktreeName = item.worktreeName,
        .worktreeRemoved = item.worktreeRemoved,
        .title = item.title,
        .model = item.model.text,
        .effort = std::move(effort),
        .permissionMode = std::string(wire_name(item.permissionMode)),
        .fast = item.fast,
        .threadId = item.threadId,
        .forkFrom = item.forkFrom,
        .parentSessionId = item.parentSessionId,
        .created = item.created,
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
    auto record = record_of(item);
    {
        std::lock_guard lock(NOTED_MUTEX);
        auto found = NOTED.find(item.sessionId);
        if (found != NOTED.end() && found->second == record)
            return;
    }
    if (!check_session_id(item.sessionId))
        return;
    auto dir = sync::app_subdir("sessions");
    if (!dir)
        return;
    auto path = *dir / (item.sessionId + ".jsonl");
    auto written = append_log_line(
        path, [&](std::optional<std::uint64_t> last) { return record_line(item, last.value_or(0)); }, LogCreate::No);
    if (!written) {
        std::fprintf(stderr, "[session log] could not note the item of %s in %s: %s\n", item.sessionId.c_str(),
            display_path(path).c_str(), written.error().chain().c_str());
        return;
    }
    std::lock_guard lock(NOTED_MUTEX);
    if (*written)
        NOTED[item.sessionId] = std::move(record);
    else
        NOTED.erase(item.sessionId);
}

std::string clean_title(std::string_view text)
{
    return std::string(trim_white_space(safe_text(text, Shown::Title)));
}

bool is_clean_dir(std::string_view path)
{
    return !path.empty() && path.front() == '/' && is_valid_utf8(path) && !has_control_chars(path);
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
        place(item, dir, record->projectPath, record->worktreeName, record->branch, record->worktreeRemoved);
        item.title = clean_title(record->title);
        item.model = ModelId(clean_word(record->model).value_or(std::string()));
        if (record->effort)
            item.effort = effort::from_arg(*record->effort);
        item.permissionMode = approval_from_word(record->permissionMode).value_or(ApprovalPolicy::Manual);
        item.fast = record->fast;
        item.threadId = clean_word(record->threadId);
        item.forkFrom = clean_id(record->forkFrom);
        item.parentSessionId = clean_id(record->parentSessionId);
        if (is_time(record->created))
            item.created = record->created;
        item.archived = record->archived;
        item.pinned = record->pinned;
        item.hidden = record->hidden && item.parentSessionId.has_value();
    } else {
        std::string dir = cwd && is_clean_dir(*cwd) ? *cwd : home_folder();
        place(item, dir, std::nullopt, std::nullopt, std::nullopt, false);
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
    item.modified = last_ts.value_or(item.created);
    return std::optional<SessionIndexItem>(std::move(item));
}

} // namespace tolk::store
