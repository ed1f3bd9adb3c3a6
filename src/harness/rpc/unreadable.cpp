/*
 * Folds a run of consecutive unreadable lines from one stage into at most two records: the first
 * line at once, then a count with the last line when another stage arrives or end() is called.
 */
#include "harness/rpc/unreadable.h"

#include "base/utf8.h"

#include <utility>

namespace tolk::harness::rpc {

rt::Task<void> UnreadableRun::add(RecordFailure const& record, std::string stage, std::string detail, std::string raw)
{
    if (m_open && stage != m_stage)
        co_await end(record);
    if (!m_open) {
        m_open = true;
        m_stage = stage;
        co_await record(std::move(stage), std::move(detail), std::move(raw));
        co_return;
    }
    ++m_more;
    if (raw.size() > UNREADABLE_KEPT_BYTES)
        m_last.assign(utf8_prefix(raw, UNREADABLE_KEPT_BYTES));
    else
        m_last = std::move(raw);
}

rt::Task<void> UnreadableRun::end(RecordFailure const& record)
{
    if (!m_open)
        co_return;
    // Reset before the await, so an add() during it opens a new run.
    m_open = false;
    auto more = std::exchange(m_more, 0);
    if (more == 0)
        co_return;
    std::string detail = std::to_string(more) + " more unreadable line" + (more == 1 ? "" : "s") + " after it, the last one kept";
    co_await record(std::move(m_stage), std::move(detail), std::exchange(m_last, {}));
}

} // namespace tolk::harness::rpc
