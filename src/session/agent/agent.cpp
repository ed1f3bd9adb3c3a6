// Finding an agent's steps: each Transport alternative names its own, and
// the variant's order is the harness order.
#include "session/agent.h"

#include "session/harness_text.h"

#include <array>
#include <utility>

namespace tolk::session {

namespace {

// Expands to the address of each Transport alternative's OPS, in the variant's order; an
// alternative without one does not compile.
template<std::size_t... I>
constexpr std::array<AgentOps const*, sizeof...(I)> ops_table(std::index_sequence<I...>)
{
    return { &std::variant_alternative_t<I, Transport>::OPS... };
}

// Holds addresses only, so it is ready at compile time whatever order the OPS objects are
// initialised in.
constexpr auto AGENTS = ops_table(std::make_index_sequence<std::variant_size_v<Transport>>());

} // namespace

Fail not_in_this_build(Harness const& harness, std::string_view what)
{
    return Fail(session::label(harness) + " " + std::string(what) + " is not available in this build yet");
}

Fail sessions_not_in_this_build(Harness const& harness)
{
    return Fail(session::label(harness) + " sessions are not available in this build yet");
}

// Right only while harness kinds are numbered like the Transport alternatives; a kind beyond the
// table makes at() throw std::out_of_range.
AgentOps const& agent_ops(Harness const& harness) { return *AGENTS.at(static_cast<std::size_t>(harness.kind())); }

AgentOps const& agent_ops(Transport const& transport) { return *AGENTS[transport.index()]; }

Result<void> send_chosen_outcome(harness::rpc::RpcClient const& client, harness::PendingRequest const& request,
    harness::ResolvedOption const& option)
{
    // Only a request that arrived over JSON-RPC has an id to answer under; for other kinds nothing
    // is sent.
    auto const* rpc = std::get_if<harness::reply::Rpc>(&request.reply);
    if (!rpc)
        return Fail(std::string(NOT_WIRED));
    if (!option.outcome)
        return Fail("this option carries no outcome to send");
    return client.respond(rpc->id, *option.outcome);
}

} // namespace tolk::session
