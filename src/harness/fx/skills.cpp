/*
 * Builds a list of slash commands from skill folders on disk. walk gathers the candidate folders
 * in order, along with the canonical roots that links may lead into, and passes both to skills_in
 * for each folder. There an entry's name is checked, a link is resolved, and the head of its
 * SKILL.md is read for the front matter's description. What can't be read is left out without an
 * error, so failures show up as a shorter list.
 */
#include "harness/fx/skills.h"

#include "base/utf8.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <fcntl.h>
#include <unistd.h>

namespace tolk::harness::fx::commands {

namespace {

namespace fs = std::filesystem;

// Searched in this order; a name found earlier hides the same name later.
constexpr std::array<std::string_view, 7> PROJECT_FOLDERS = { ".fx/skills", "skills", ".opencode/skills",
    ".codex/skills", ".claude/skills", ".agents/skills", ".claw/skills" };
constexpr std::array<std::string_view, 6> HOME_FOLDERS = { ".fx/skills", ".config/opencode/skills", ".codex/skills",
    ".claude/skills", ".agents/skills", ".claw/skills" };

bool has_white_space(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i)
        if (white_space_at(text, i) > 0)
            return true;
    return false;
}

bool is_skill_name(std::string const& name)
{
    return !name.empty() && name.front() != '.' && is_valid_utf8(name) && !has_white_space(name);
}

// Compared component by component, so /a/bc is not inside /a/b although the text begins the same;
// a path equal to the root counts. Both sides need to be canonical, or ".." and links would
// mislead the comparison.
bool inside(fs::path const& path, fs::path const& root)
{
    auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return r == root.end();
}

std::optional<std::string> read_head(fs::path const& file)
{
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string head(SKILL_HEAD_BYTES, '\0');
    std::size_t got = 0;
    bool failed = false;
    while (got < head.size()) {
        auto n = ::read(fd, head.data() + got, head.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            failed = true;
            break;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (failed)
        return std::nullopt;
    head.resize(got);
    // The cut at SKILL_HEAD_BYTES can fall inside a multi-byte character, so the head can't be
    // assumed to be valid UTF-8.
    return lossy_utf8(head);
}

// The lines are views into `text`, which must outlive them. "a\r\nb" gives "a" and "b" with
// last_ended false, as no newline follows "b".
std::vector<std::string_view> lines_of(std::string_view text, bool& last_ended)
{
    std::vector<std::string_view> lines;
    last_ended = false;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) {
            last_ended = false;
            break;
        }
        last_ended = true;
        text.remove_prefix(end + 1);
    }
    return lines;
}

} // namespace

std::string front_matter_description(std::string_view text)
{
    bool last_ended = false;
    auto lines = lines_of(text, last_ended);
    if (lines.empty() || trim_white_space(lines[0]) != "---" || (lines.size() == 1 && !last_ended))
        return {};
    // Without a closing "---", as when the head was cut short, all the lines read count as front
    // matter.
    std::size_t end = lines.size();
    for (std::size_t i = 1; i < lines.size(); ++i)
        if (trim_white_space(lines[i]) == "---") {
            end = i;
            break;
        }
    constexpr std::string_view KEY = "description:";
    for (std::size_t i = 1; i < end; ++i) {
        // The key has to start its line, so an indented "description:" under another key is passed
        // over; the first match decides.
        if (!lines[i].starts_with(KEY))
            continue;
        auto value = trim_white_space(lines[i].substr(KEY.size()));
        if (value.size() > 1 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            return std::string(value.substr(1, value.size() - 2));
        // Both block styles are folded to one line: indented lines are trimmed and joined with a
        // space until an empty or unindented one, so "  Ships" and "  it." become "Ships it."
        if (value.starts_with('>') || value.starts_with('|')) {
            std::string block;
            for (std::size_t j = i + 1; j < end; ++j) {
                auto line = lines[j];
                if (line.empty() || white_space_at(line, 0) == 0)
                    break;
                if (!block.empty())
                    block += ' ';
                block += trim_white_space(line);
            }
            return block;
        }
        return std::string(value);
    }
    return {};
}

std::vector<SlashCommand> skills_in(fs::path const& folder, std::vector<fs::path> const& roots)
{
    std::vector<SlashCommand> found;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        auto const& entry = *it;
        auto name = entry.path().filename().string();
        if (!is_skill_name(name))
            continue;
        std::error_code link_ec;
        if (entry.is_symlink(link_ec)) {
            // A dangling link fails here and drops the entry; otherwise the real target must lie
            // under a root. With no roots, no link is accepted.
            auto target = fs::canonical(entry.path(), link_ec);
            if (link_ec)
                continue;
            bool allowed = std::any_of(roots.begin(), roots.end(), [&](fs::path const& r) { return inside(target, r); });
            if (!allowed)
                continue;
        }
        auto head = read_head(entry.path() / "SKILL.md");
        if (!head)
            continue;
        found.push_back(SlashCommand {
            .name = name,
            .description = harness::claude_code::commands::first_sentence(front_matter_description(*head)),
        });
    }
    // Directory order is unspecified, so sorting keeps the list the same between runs.
    std::stable_sort(found.begin(), found.end(),
        [](SlashCommand const& a, SlashCommand const& b) { return a.name < b.name; });
    return found;
}

std::vector<SlashCommand> walk(fs::path const& project, fs::path const& home)
{
    std::vector<fs::path> roots;
    for (auto const& dir : { project, home }) {
        if (dir.empty())
            continue;
        std::error_code ec;
        auto canonical = fs::canonical(dir, ec);
        if (!ec)
            roots.push_back(canonical);
    }
    std::vector<fs::path> folders;
    for (auto f : PROJECT_FOLDERS)
        folders.push_back(project / f);
    // An empty home would turn these into paths relative to the current directory.
    if (!home.empty())
        for (auto f : HOME_FOLDERS)
            folders.push_back(home / f);

    // Folder order outranks name order: a "deploy" from the project's .fx/skills stays and a later
    // one is dropped, and names are sorted only within each folder's share.
    std::vector<SlashCommand> out;
    for (auto const& folder : folders)
        for (auto& skill : skills_in(folder, roots))
            if (std::none_of(out.begin(), out.end(), [&](SlashCommand const& s) { return s.name == skill.name; }))
                out.push_back(std::move(skill));
    return out;
}

} // namespace tolk::harness::fx::commands
