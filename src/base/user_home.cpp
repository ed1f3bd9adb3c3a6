#include "base/user_home.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace tolk {

// For when sysconf names no size for _SC_GETPW_R_SIZE_MAX (-1: no fixed
// limit; glibc here answers 1024): a passwd entry fits with room to spare.
constexpr std::size_t PASSWD_BUFFER_BYTES = 16384;

namespace {

// One field of this account's passwd entry; empty when there is none.
std::string passwd_field(char* passwd::* field)
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? std::size_t(size) : PASSWD_BUFFER_BYTES);
    passwd record {};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &found) != 0 || !found || !(found->*field))
        return {};
    return found->*field;
}

} // namespace

std::optional<std::filesystem::path> user_home_dir()
{
    if (char const* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home);
    auto dir = passwd_field(&passwd::pw_dir);
    if (dir.empty())
        return std::nullopt;
    return std::filesystem::path(dir);
}

std::string user_login_shell()
{
    if (char const* shell = std::getenv("SHELL"); shell && *shell)
        return shell;
    auto shell = passwd_field(&passwd::pw_shell);
    if (!shell.empty() && shell.front() == '/')
        return shell;
    return "/bin/sh";
}

} // namespace tolk
