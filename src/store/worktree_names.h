#pragma once
// Free worktree names for new sessions and forks: requested and checked, or
// made of three words that no session, branch or path of the project uses.
#include "base/fail.h"

#include <array>
#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::store {

constexpr std::size_t WORKTREE_NAME_ATTEMPTS = 16;

extern std::array<std::string_view, 32> const WORKTREE_ADJECTIVES;
extern std::array<std::string_view, 32> const WORKTREE_COLORS;
extern std::array<std::string_view, 32> const WORKTREE_NOUNS;

asio::awaitable<Result<std::string>> resolve_unclaimed_worktree_name(std::string project, std::optional<std::string> requested);

} // namespace tolk::store
