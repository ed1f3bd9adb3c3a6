// The front-end commands of the agent tools.
#include "agents/commands.h"

#include "agents/accounts.h"
#include "agents/agent_updates.h"
#include "agents/apps.h"
#include "agents/local_servers.h"
#include "command/registry.h"

namespace tolk::agents {

namespace {

using asio::awaitable;

// A plain forwarder: the result, error or value, reaches the registry unchanged.
awaitable<Result<std::vector<agents::accounts::AgentAvailability>>> agent_availability_command()
{
    co_return co_await agents::accounts::agent_availability();
}

// The text is taken by value because a coroutine may be suspended long after its caller's
// arguments are gone; the copy in the coroutine's frame stays valid until it ends. The other text
// parameters of the coroutines here follow the same rule.
awaitable<Result<std::vector<agents::accounts::AgentAccounts>>> agent_accounts_command(std::string cwd, std::optional<Harness> harness)
{
    co_return co_await agents::accounts::agent_accounts(std::move(cwd), harness);
}

// The one command here that is not a coroutine: it answers at once and must not wait for anything.
Result<std::vector<agents::accounts::AuthOption>> agent_auth_options_command(Harness harness, std::optional<std::string> provider)
{
    // An empty provider text is treated like a missing one, so both lead to the same options.
    if (provider && provider->empty())
        provider.reset();
    return agents::accounts::auth_options(harness, provider);
}

// Provider, auth and key are moved on, so they must not be used after the call. The provider goes
// through as it came; the empty-to-none step of agent_auth_options_command is not applied.
awaitable<Result<void>> add_agent_account_command(Harness harness, std::optional<std::string> provider,
    std::string auth, std::optional<std::string> key)
{
    co_return co_await agents::accounts::add_agent_account(harness, std::move(provider), std::move(auth), std::move(key));
}

awaitable<Result<void>> sign_out_agent_command(Harness harness, std::optional<std::string> provider)
{
    co_return co_await agents::accounts::sign_out_agent(harness, std::move(provider));
}

awaitable<Result<std::string>> run_agent_login_command(Harness harness, std::optional<std::string> provider,
    std::string auth, std::string cwd)
{
    co_return co_await agents::accounts::run_agent_login(harness, std::move(provider), std::move(auth), std::move(cwd));
}

// Handled by apps, not by accounts as the other login command is.
awaitable<Result<void>> open_login_terminal_command(Harness harness, std::string cwd)
{
    co_return co_await agents::apps::open_login_terminal(harness, std::move(cwd));
}

awaitable<Result<std::vector<agents::agent_updates::AgentCheck>>> check_agent_updates_command()
{
    co_return co_await agents::agent_updates::check_agent_updates();
}

// Success may carry no update, which is distinct from a failure: callers have to check the Result
// first and then the optional inside it.
awaitable<Result<std::optional<agents::agent_updates::AgentUpdate>>> update_agent_command(Harness harness)
{
    co_return co_await agents::agent_updates::update_agent(harness);
}

awaitable<Result<void>> update_agent_in_terminal_command(Harness harness)
{
    co_return co_await agents::agent_updates::update_agent_in_terminal(harness);
}

awaitable<Result<std::vector<agents::apps::ExternalApp>>> list_open_apps_command()
{
    co_return co_await agents::apps::list_open_apps();
}

awaitable<Result<void>> open_in_app_command(std::string app_path, std::string path)
{
    co_return co_await agents::apps::open_in_app(std::move(app_path), std::move(path));
}

awaitable<Result<std::vector<agents::local_servers::LocalServer>>> list_local_servers_command(std::string session_id)
{
    co_return co_await agents::local_servers::list_local_servers(std::move(session_id));
}

} // namespace

// Ties each function to the name it is called by; a changed string breaks the callers that use it,
// while the C++ function can be renamed freely. Coroutines are bound with task and the synchronous
// function with main, so a command that becomes a coroutine has to change its binding as well.
void bind_commands(command::Registry& r)
{
    r.task<&agent_availability_command>("agent_availability");
    r.task<&agent_accounts_command>("agent_accounts");
    r.main<&agent_auth_options_command>("agent_auth_options");
    r.task<&add_agent_account_command>("add_agent_account");
    r.task<&sign_out_agent_command>("sign_out_agent");
    r.task<&run_agent_login_command>("run_agent_login");
    r.task<&open_login_terminal_command>("open_login_terminal");
    r.task<&check_agent_updates_command>("check_agent_updates");
    r.task<&update_agent_command>("update_agent");
    r.task<&update_agent_in_terminal_command>("update_agent_in_terminal");
    r.task<&list_open_apps_command>("list_open_apps");
    r.task<&open_in_app_command>("open_in_app");
    r.task<&list_local_servers_command>("list_local_servers");
}

} // namespace tolk::agents
