#pragma once
// What every line-protocol client of an agent shares: the child's input
// queue with its single writer task, and the table of requests waiting for
// an answer. The JSON-RPC client (rpc/client.h) and the Pi client build on it.
//
//   auto out = harness::rpc::spawn_writer(std::move(stdin_pipe));
//   harness::rpc::Pending<std::int64_t, RpcError> pending;
//   auto waiter = pending.register_id(7);
//   out.send(std::string(line));          // false once the writer has ended
//   // reader task: pending.settle(7, json::Json(...));
//   auto answer = co_await harness::rpc::Pending<std::int64_t, RpcError>::wait(std::move(waiter), "initialize", "the agent", 30s);
#include "base/fail.h"
#include "json/json.h"
#include "rt/async.h"
#include "rt/channel.h"
#include "rt/child.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tolk::harness::rpc {

// Ends the child's input once everything queued before it is written.
struct CloseInput {};
// One serialised JSON value without its line end, or the close request.
using Outbound = std::variant<std::string, CloseInput>;

// The sending end of a child's input queue. Copies share the queue; when
// the last copy goes, the writer finishes what is queued and closes stdin.
class OutboundSender {
public:
    // False once the writer task has ended: nothing more reaches the child.
    bool send(Outbound item) const { return link && link->queue->try_send(std::move(item)); }

    struct Link {
        explicit Link(std::shared_ptr<rt::Channel<Outbound>> queue) : queue(std::move(queue)) {}
        Link(Link const&) = delete;
        ~Link() { queue->close(); }
        std::shared_ptr<rt::Channel<Outbound>> queue;
    };
    explicit OutboundSender(std::shared_ptr<Link> link) : link(std::move(link)) {}

private:
    std::shared_ptr<Link> link;
};

// How long one line may wait for the child to read it. A child that takes
// nothing for this long has stopped reading; the writer then gives up and
// closes its input, so later sends fail at once instead of queueing behind
// a write that never ends.
constexpr std::chrono::seconds WRITE_LIMIT { 30 };

// Takes the child's stdin and starts its writer task (detached). All lines
// of one child go through it, so they never interleave and keep their order.
OutboundSender spawn_writer(rt::proc::PipeWriter stdin_pipe, std::chrono::steady_clock::duration limit = WRITE_LIMIT);

// A reply: the result value, or the peer's error.
template<class Err>
using Reply = std::variant<json::Json, Err>;

// How a wait failure shows the peer's error.
inline std::string const& describe(std::string const& error) { return error; }

namespace detail {

// One reply channel. The table holds the sending end, the waiter the
// receiving end; either side going away is seen by the other.
template<class Err>
struct Slot {
    std::shared_ptr<rt::detail::WaitQueue> queue = std::make_shared<rt::detail::WaitQueue>();
    // guarded by queue->mutex()
    std::optional<Reply<Err>> reply;
    bool sender_gone = false;
    bool receiver_gone = false;
    // Why no reply will come, when the peer is known to be gone.
    std::optional<std::string> gone;
};

template<class Err>
class SlotSender {
public:
    explicit SlotSender(std::shared_ptr<Slot<Err>> slot) : slot(std::move(slot)) {}
    SlotSender(SlotSender&&) noexcept = default;
    SlotSender& operator=(SlotSender&& other) noexcept
    {
        if (this != &other) {
            drop();
            slot = std::move(other.slot);
        }
        return *this;
    }
    ~SlotSender() { drop(); }

    // False when the waiter has gone away; the reply is then dropped.
    bool send(Reply<Err> reply)
    {
        auto s = std::exchange(slot, nullptr);
        rt::detail::Wakeups wakeups;
        std::lock_guard lock(s->queue->mutex());
        s->sender_gone = true;
        if (s->receiver_gone)
            return false;
        s->reply.emplace(std::move(reply));
        s->queue->wake_all(wakeups);
        return true;
    }

    // The peer is gone: the waiter hears `why` instead of a reply.
    void abandon(std::string why)
    {
        auto s = std::exchange(slot, nullptr);
        rt::detail::Wakeups wakeups;
        std::lock_guard lock(s->queue->mutex());
        s->sender_gone = true;
        s->gone = std::move(why);
        s->queue->wake_all(wakeups);
    }

private:
    void drop()
    {
        if (!slot)
            return;
        auto s = std::exchange(slot, nullptr);
        rt::detail::Wakeups wakeups;
        std::lock_guard lock(s->queue->mutex());
        s->sender_gone = true;
        s->queue->wake_all(wakeups);
    }

    std::shared_ptr<Slot<Err>> slot;
};

} // namespace detail

// Requests waiting for an answer, by id. Copies share one table; the lock
// is held only to insert, remove or look up one entry, never while waiting.
template<class Id, class Err>
class Pending {
    struct Table {
        std::mutex mutex;
        std::map<Id, detail::SlotSender<Err>> entries;
        std::optional<std::string> gone; // set once the peer is gone
    };

public:
    // The receiving end of one reply channel. It does not keep the table
    // alive: when the last holder of the table goes, every waiter wakes.
    class Receiver {
    public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        ~Receiver()
        {
            if (!slot)
                return;
            std::lock_guard lock(slot->queue->mutex());
            slot->receiver_gone = true;
        }

    private:
        friend class Pending;
        Receiver(std::shared_ptr<detail::Slot<Err>> slot, std::weak_ptr<Table> table, Id id)
            : slot(std::move(slot)), table(std::move(table)), id(std::move(id))
        {
        }
        std::shared_ptr<detail::Slot<Err>> slot;
        std::weak_ptr<Table> table;
        Id id;
    };

    Pending() = default;

    // A registration under an id already waiting replaces it: the older
    // waiter sees its channel closed.
    Receiver register_id(Id id) const
    {
        auto slot = std::make_shared<detail::Slot<Err>>();
        std::optional<detail::SlotSender<Err>> displaced; // dropped after the lock
        {
            std::lock_guard lock(table->mutex);
            if (table->gone) {
                // Nobody will answer: the wait ends at once.
                slot->sender_gone = true;
                slot->gone = table->gone;
                return Receiver(std::move(slot), table, std::move(id));
            }
            auto [it, inserted] = table->entries.try_emplace(id, slot);
            if (!inserted) {
                displaced.emplace(std::move(it->second));
                it->second = detail::SlotSender<Err>(slot);
            }
        }
        return Receiver(std::move(slot), table, std::move(id));
    }

    // Whether a waiter received the reply. Without an entry it is dropped.
    bool settle(Id const& id, Reply<Err> reply) const
    {
        auto sender = take(id);
        return sender && sender->send(std::move(reply));
    }

    void forget(Id const& id) const { take(id); }

    // The peer is gone (its process exited): every waiter, and every later
    // request, fails at once with "<method> was never answered — <why>".
    void abandon_all(std::string why) const
    {
        std::map<Id, detail::SlotSender<Err>> entries;
        {
            std::lock_guard lock(table->mutex);
            table->gone = why;
            entries.swap(table->entries);
        }
        for (auto& [id, sender] : entries)
            sender.abandon(why);
    }

    // The result, or one of "<method> failed: <error>", "<method> was never
    // answered — <peer> exited", "<method> went unanswered for <S>s".
    static rt::Task<Result<json::Json>> wait(Receiver receiver, std::string method, std::string peer,
        std::chrono::steady_clock::duration limit)
    {
        auto slot = receiver.slot;
        auto taking = take_reply(slot);
        std::optional<std::optional<Reply<Err>>> got;
        if (fits_on_clock(limit)) {
            got = co_await rt::timeout(limit, std::move(taking));
        } else {
            got.emplace(co_await std::move(taking));
        }
        if (!got) {
            if (auto t = receiver.table.lock())
                Pending::take_from(*t, receiver.id);
            // An answer that slipped in beside the deadline still counts.
            std::lock_guard lock(slot->queue->mutex());
            if (slot->reply)
                got.emplace(std::move(slot->reply));
        }
        if (!got) {
            auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
            co_return Fail(method + " went unanswered for " + std::to_string(seconds) + "s", FailKind::Timeout);
        }
        if (!*got) {
            std::string why = peer + " exited";
            {
                std::lock_guard lock(slot->queue->mutex());
                if (slot->gone)
                    why = *slot->gone;
            }
            co_return Fail(method + " was never answered \u2014 " + why);
        }
        auto& reply = **got;
        if (reply.index() == 1)
            co_return Fail(method + " failed: " + describe(std::get<1>(reply)));
        co_return std::move(std::get<0>(reply));
    }

private:
    static bool fits_on_clock(std::chrono::steady_clock::duration limit)
    {
        auto now = std::chrono::steady_clock::now();
        return limit <= std::chrono::steady_clock::time_point::max() - now;
    }

    // The reply, or none when the sending end went without one.
    static rt::Task<std::optional<Reply<Err>>> take_reply(std::shared_ptr<detail::Slot<Err>> slot)
    {
        auto ec = co_await rt::detail::wait_until(slot->queue, [&] { return slot->reply || slot->sender_gone; });
        if (ec)
            throw std::system_error(ec);
        std::lock_guard lock(slot->queue->mutex());
        if (slot->reply)
            co_return std::move(slot->reply);
        co_return std::nullopt;
    }

    static std::optional<detail::SlotSender<Err>> take_from(Table& t, Id const& id)
    {
        std::lock_guard lock(t.mutex);
        auto it = t.entries.find(id);
        if (it == t.entries.end())
            return std::nullopt;
        std::optional<detail::SlotSender<Err>> sender(std::move(it->second));
        t.entries.erase(it);
        return sender;
    }

    std::optional<detail::SlotSender<Err>> take(Id const& id) const { return take_from(*table, id); }

    std::shared_ptr<Table> table = std::make_shared<Table>();
};

} // namespace tolk::harness::rpc
