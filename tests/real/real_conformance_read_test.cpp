// The read side of each protocol against the pinned program's own
// published description: every notification and request method the agent
// may send, and every ACP session-update kind, is either read by Tolk or
// named on its ignore list with a reason, and every name on a list is one
// the description still defines. A kind added at a version bump fails here,
// not in a user's session.
#include "harness/acp/updates.h"
#include "harness/codex/parser.h"
#include "harness/codex/permissions.h"
#include "json/nlohmann.h"
#include "rt/child.h"
#include "rt/runtime.h"
#include "real_support.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <set>

using namespace tolk;
using namespace tolk::test;
using J = nlohmann::json;
using real::real_dir;
namespace fs = std::filesystem;

namespace {

J read_json(fs::path const& file) { return J::parse(real::slurp(file)); }

// The method names of a generated union of messages (ServerNotification.json).
std::set<std::string> methods_of(J const& root)
{
    std::set<std::string> out;
    for (auto const& variant : root["oneOf"])
        for (auto const& m : variant["properties"]["method"].value("enum", J::array()))
            out.insert(m.get<std::string>());
    return out;
}

template<class Table>
std::set<std::string> names_of(Table const& table)
{
    std::set<std::string> out;
    for (auto const& entry : table) {
        if constexpr (requires { entry.method; })
            out.insert(std::string(entry.method));
        else
            out.insert(std::string(entry.name));
        EXPECT_FALSE(entry.reason.empty()) << "every ignored kind gives its reason";
    }
    return out;
}

// A listed name the description no longer defines is stale.
void all_defined(std::set<std::string> const& listed, std::set<std::string> const& defined, char const* what)
{
    for (auto const& name : listed)
        EXPECT_TRUE(defined.contains(name)) << what << " lists " << name << ", which the pinned description does not define";
}

} // namespace

TEST(ReadSide, EveryCodexNotificationAndServerRequestIsReadOrListed)
{
    auto codex = real_dir() / "node_modules/.bin/codex";
    if (!fs::exists(codex))
        GTEST_SKIP() << "tests/real/node_modules is not installed (scripts/setup installs it)";
    rt::init_process();
    real::ScratchHome home;
    namespace parser = harness::codex::parser;
    for (bool experimental : { false, true }) {
        SCOPED_TRACE(experimental ? "experimental schema" : "stable schema");
        auto dir = home.path() / (experimental ? "schema-experimental" : "schema");
        rt::proc::Options o;
        o.program = codex.string();
        o.args = { "app-server", "generate-json-schema", "--out", dir.string() };
        if (experimental)
            o.args.insert(o.args.begin() + 2, "--experimental");
        o.stdin_mode = rt::proc::Stdio::Null;
        o.env_set = { { "HOME", home.path().string() }, { "CODEX_HOME", (home.path() / ".codex").string() } };
        auto ran = rt::block_on(rt::proc::output(o));
        ASSERT_TRUE(ran && ran->status.success()) << (ran ? ran->err : ran.error().chain());

        auto notifications = methods_of(read_json(dir / "ServerNotification.json"));
        auto requests = methods_of(read_json(dir / "ServerRequest.json"));
        ASSERT_GT(notifications.size(), 50u);
        ASSERT_FALSE(requests.empty());
        auto ignored = names_of(parser::ignored_notifications());
        auto refused = names_of(parser::refused_requests());
        for (auto const& method : notifications) {
            SCOPED_TRACE(method);
            bool read = parser::reads_notification(method);
            EXPECT_NE(read, ignored.contains(method)) << "read, or on the ignore list: one of the two";
            // Whatever its params, a defined method is never "unknown".
            auto classified = parser::parse_notification(method, json::Json(J::object()));
            EXPECT_FALSE(classified && std::holds_alternative<parser::event::UnknownMethod>(*classified));
        }
        for (auto const& method : requests) {
            SCOPED_TRACE(method);
            bool read = harness::codex::permissions::approval_kind(method).has_value();
            EXPECT_NE(read, refused.contains(method)) << "answered, or on the refusal list: one of the two";
        }
        all_defined(ignored, notifications, "the notifications' ignore list");
        all_defined(refused, requests, "the requests' refusal list");

        // Each thread item type reads as its own item, or is listed: one
        // Codex adds would otherwise read as "other" and vanish unseen.
        std::set<std::string> items;
        auto const root = read_json(dir / "ServerNotification.json");
        for (auto const& variant : root["definitions"]["ThreadItem"]["oneOf"])
            for (auto const& type : variant["properties"]["type"]["enum"])
                items.insert(type.get<std::string>());
        ASSERT_GT(items.size(), 10u);
        auto ignored_items = names_of(parser::ignored_items());
        for (auto const& type : items) {
            SCOPED_TRACE(type);
            bool read = std::find(std::begin(parser::ITEM_TYPES), std::end(parser::ITEM_TYPES), type) != std::end(parser::ITEM_TYPES);
            EXPECT_NE(read, ignored_items.contains(type)) << "read, or on the item types' ignore list: one of the two";
        }
        all_defined(ignored_items, items, "the item types' ignore list");
    }
}

TEST(ReadSide, EveryAcpUpdateKindAndAgentMethodIsReadOrListed)
{
    auto schema_file = real::acp_schema();
    if (!real::installed())
        GTEST_SKIP() << "tests/real/node_modules is not installed (scripts/setup installs it)";
    ASSERT_TRUE(fs::exists(schema_file)) << schema_file << " is missing: the pinned package moved its schema";
    namespace acp = harness::acp;
    auto schema = read_json(schema_file);
    auto const& defs = schema["$defs"];

    std::set<std::string> kinds;
    auto const& update = defs["SessionUpdate"];
    for (auto const& variant : update.contains("oneOf") ? update["oneOf"] : update["anyOf"])
        kinds.insert(variant["properties"]["sessionUpdate"]["const"].get<std::string>());
    ASSERT_GT(kinds.size(), 8u);
    auto ignored = names_of(acp::ignored_updates());
    for (auto const& kind : kinds) {
        SCOPED_TRACE(kind);
        bool read = acp::reads_update(kind);
        EXPECT_NE(read, ignored.contains(kind)) << "read, or on the ignore list: one of the two";
        if (!read)
            continue;
        // A read kind has a record of its own (a missing field still picks it).
        auto decoded = acp::read_update(json::Json(J { { "update", { { "sessionUpdate", kind } } } }));
        EXPECT_FALSE(decoded && std::holds_alternative<acp::update::Unknown>(decoded->update));
    }
    all_defined(ignored, kinds, "the update kinds' ignore list");

    // What the agent sends the client: the client side's requests and
    // notifications, and the protocol's own (both sides send those).
    std::set<std::string> requests, notifications;
    for (auto const& [name, def] : defs.items()) {
        auto side = def.value("x-side", "");
        auto method = def.value("x-method", "");
        if (method.empty() || (side != "client" && side != "protocol"))
            continue;
        if (name.ends_with("Request"))
            requests.insert(method);
        else if (name.ends_with("Notification"))
            notifications.insert(method);
    }
    ASSERT_TRUE(requests.contains("session/request_permission"));
    ASSERT_TRUE(notifications.contains("session/update"));
    auto refused = names_of(acp::refused_requests());
    for (auto const& method : requests) {
        SCOPED_TRACE(method);
        EXPECT_NE(acp::reads_request(method), refused.contains(method)) << "answered, or on the refusal list: one of the two";
    }
    auto dropped = names_of(acp::ignored_notifications());
    for (auto const& method : notifications) {
        SCOPED_TRACE(method);
        EXPECT_NE(acp::reads_notification(method), dropped.contains(method)) << "read, or on the ignore list: one of the two";
    }
    all_defined(refused, requests, "the requests' refusal list");
    all_defined(dropped, notifications, "the notifications' ignore list");
}
