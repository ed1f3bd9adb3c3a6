#pragma once
// The sidebar's first screen of a long list, answered before the whole list:
// at 50,000 sessions passing and parsing the whole list held the window's
// first text back some 250 ms. The page asks for the rest once it has drawn.
#include "base/fail.h"
#include "json/codec.h"
#include "store/index.h"
#include "store/session_item.h"

#include <asio/awaitable.hpp>
#include <cstdint>
#include <vector>

namespace tolk::store {

struct FirstScreen {
    // in the index's order
    std::vector<SessionIndexItem> items;
    // the items of the whole live list: equal to items.size() when that is all of it
    std::uint64_t total = 0;
};

// The positions in `live` (the live list, in index order) whose rows the
// sidebar's first `rows` rows of each section are made from, whatever the
// rest of the list holds. Whole trees of parent links are taken, so every
// tree, its pins, states and hidden children read as in the whole list:
// every tree with a pinned item or a session not idle, every tree whose
// parents loop, and of the other trees each project's `rows` newest roots
// (roots as the sidebar finds them, past the hidden children it drops).
// Ids that repeat give every position.
std::vector<std::size_t> first_screen_positions(std::vector<SessionIndexItem const*> const& live, std::size_t rows);

// The rows the page asks for, the sidebar's FIRST_SCREEN_ROWS.
inline constexpr std::uint32_t FIRST_SCREEN_ROWS = 150;

// At launch, once the index is read: the answer to the page's first ask,
// for the file of that stamp and count of writes beside it.
void make_first_screen_ahead(IndexSnapshot const& snapshot, IndexStamp const& stamp, std::uint64_t writes);
// The FirstScreen of the live list, encoded: the one made at launch while
// the file is unchanged since (handed out once), else made now.
asio::awaitable<Result<std::string>> first_screen_text(std::uint32_t rows);

} // namespace tolk::store

namespace tolk::json {

template<>
inline constexpr auto RECORD<store::FirstScreen> = record("FirstScreen",
    required("items", &store::FirstScreen::items),
    required("total", &store::FirstScreen::total));

} // namespace tolk::json
