#include "store/owner.h"

#include "base/fd.h"
#include "store/home.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>
#include <unordered_map>

namespace tolk::store {

namespace {

// This process's claims: one flock per id, however many hold it. An flock
// belongs to its open file, so a second open of ours would meet the first
// as another process's; every hold goes through here instead.
struct Claims {
    struct Held {
        Fd fd;
        std::size_t holds = 0;
    };
    std::mutex lock;
    std::unordered_map<std::string, Held> held; // guarded by lock
};

Claims& claims()
{
    static auto* const CLAIMS = new Claims; // never destroyed: holds may outlive main
    return *CLAIMS;
}

Result<fs::path> claim_path(std::string const& session_id, bool create)
{
    TRY(check_session_id(session_id));
    if (create)
        return TRY(sync::app_subdir("running")) / (session_id + ".lock");
    return TRY(sync::get_home_app_dir()) / "running" / (session_id + ".lock");
}

// Whether `fd` is still the file at `path`: a sweep or a deletion may have
// removed the file between its open and its lock, and a lock on a removed
// file claims nothing.
bool still_at(int fd, fs::path const& path)
{
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino
        && held.st_dev == named.st_dev;
}

// Removes the claim file at `path` when no process holds it.
bool remove_unheld(fs::path const& path)
{
    auto fd = open_regular(path, O_RDWR);
    if (!fd)
        return false;
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0 || !still_at(fd->get(), path))
        return false;
    // Unlinked under the lock: a claimer that opened it meanwhile sees it
    // gone once it has the lock, and makes a new one.
    return ::unlink(path.c_str()) == 0;
}

} // namespace

SessionClaim::SessionClaim(SessionClaim&& other) noexcept : session_id(std::exchange(other.session_id, {})) { }

SessionClaim& SessionClaim::operator=(SessionClaim&& other) noexcept
{
    if (this != &other) {
        release();
        session_id = std::exchange(other.session_id, {});
    }
    return *this;
}

SessionClaim::~SessionClaim()
{
    release();
}

void SessionClaim::release()
{
    if (session_id.empty())
        return;
    auto& c = claims();
    std::lock_guard guard(c.lock);
    auto it = c.held.find(session_id);
    // The last hold closes the file, and the kernel lets the flock go.
    if (it != c.held.end() && --it->second.holds == 0)
        c.held.erase(it);
    session_id.clear();
}

Fail running_elsewhere(std::optional<pid_t> pid)
{
    return Fail("this session is running in another Tolk process" + (pid ? " (pid " + std::to_string(*pid) + ")" : std::string()));
}

Result<SessionClaim> claim_session(std::string const& session_id)
{
    auto path = claim_path(session_id, true);
    if (!path)
        return with_cause("could not claim the session " + session_id, path.error());
    auto& c = claims();
    std::lock_guard guard(c.lock);
    if (auto it = c.held.find(session_id); it != c.held.end()) {
        ++it->second.holds;
        return SessionClaim(session_id);
    }
    for (;;) {
        auto fd = open_regular(*path, O_RDWR | O_CREAT, 0600);
        if (!fd)
            return with_cause("could not claim the session " + session_id, fd.error());
        while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR)
                continue;
            if (errno != EWOULDBLOCK)
                return with_cause("could not claim the session " + session_id, Fail::os_errno());
            return running_elsewhere(flock_holder(*path));
        }
        if (!still_at(fd->get(), *path))
            continue;
        c.held.emplace(session_id, Claims::Held { .fd = std::move(*fd), .holds = 1 });
        return SessionClaim(session_id);
    }
}

SessionOwner session_owner(std::string const& session_id)
{
    auto& c = claims();
    std::lock_guard guard(c.lock);
    if (c.held.contains(session_id))
        return { .kind = SessionOwner::Kind::ThisProcess };
    auto path = claim_path(session_id, false);
    if (!path)
        return {};
    // Read from the kernel's list, not by taking the lock: a test lock of
    // ours would turn a prompt of another process away while it lasts.
    if (auto holder = flock_holder(*path); holder && *holder != ::getpid())
        return { .kind = SessionOwner::Kind::OtherProcess, .pid = holder };
    if (::access("/proc/locks", R_OK) == 0)
        return {};
    auto fd = open_regular(*path, O_RDONLY);
    if (!fd)
        return {};
    if (::flock(fd->get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return { .kind = SessionOwner::Kind::OtherProcess };
    return {};
}

bool session_claimed_elsewhere(std::string const& session_id)
{
    return session_owner(session_id).kind == SessionOwner::Kind::OtherProcess;
}

void remove_session_claim(std::string const& session_id)
{
    auto path = claim_path(session_id, false);
    if (!path)
        return;
    auto& c = claims();
    std::lock_guard guard(c.lock);
    // Held here (the deletion holds it): no other process can, so the file
    // goes under our own lock; a claimer waiting on it finds it gone.
    if (auto it = c.held.find(session_id); it != c.held.end()) {
        if (still_at(it->second.fd.get(), *path))
            ::unlink(path->c_str());
        return;
    }
    remove_unheld(*path);
}

std::size_t sweep_stale_claims()
{
    auto dir = sync::app_subdir("running");
    if (!dir)
        return 0;
    std::size_t removed = 0;
    std::error_code ec;
    auto& c = claims();
    std::lock_guard guard(c.lock);
    for (auto const& entry : fs::directory_iterator(*dir, ec)) {
        auto name = entry.path().filename().string();
        if (!name.ends_with(".lock") || !check_session_id(name.substr(0, name.size() - 5)))
            continue;
        if (c.held.contains(name.substr(0, name.size() - 5)))
            continue;
        std::error_code type_ec;
        if (entry.is_symlink(type_ec) || !entry.is_regular_file(type_ec))
            continue;
        removed += remove_unheld(entry.path());
    }
    return removed;
}

} // namespace tolk::store
