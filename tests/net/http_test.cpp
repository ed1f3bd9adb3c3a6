/*
 * Runs net::perform against a small Python server and checks the answer, or the kind and text of
 * the failure, for statuses, headers, redirects, limits and sinks. The fixture starts the server,
 * reads the port from its first output line and builds base from it; get() then makes a request
 * that a test adjusts before performing it. The last two tests need no server and check how a URL
 * is split and which protocols it may use.
 */
#include "net/http.h"
#include "net/status.h"
#include "rt/child.h"
#include "rt/runtime.h"
#include "support/paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace tolk;
using namespace std::chrono_literals;

namespace {

// tests/fixtures/http_mock.py on a random loopback port.
class Mock : public ::testing::Test {
protected:
    void SetUp() override
    {
        // -u makes Python write the port line at once; buffered, it might not arrive while SetUp
        // waits for it.
        auto child = rt::proc::spawn({ .program = "python3",
            .args = { "-u", tolk::test::source_dir() + "/tests/fixtures/http_mock.py" },
            .stdin_mode = rt::proc::Stdio::Null,
            .stdout_mode = rt::proc::Stdio::Pipe,
            .stderr_mode = rt::proc::Stdio::Inherit,
            .kill_on_drop = rt::proc::KillOnDrop::Yes });
        ASSERT_TRUE(child) << child.error().chain();
        server.emplace(std::move(*child));
        auto lines = rt::proc::LineReader(std::move(*server->take_stdout()), rt::proc::LineText::Lossy);
        auto first = rt::block_on(lines.next());
        // Two checks in one: the read may fail, or it may succeed with no line because the script
        // ended early.
        ASSERT_TRUE(first && *first);
        // rfind with position 0 can match only at the start, so this tests for a prefix. It guards
        // the substr(5) below, which drops those five characters.
        ASSERT_EQ((*first)->rfind("port ", 0), 0u);
        base = "http://127.0.0.1:" + (*first)->substr(5);
    }

    net::Request get(std::string const& path)
    {
        // Plain http has to be asked for here, because a Request without protocols refuses it, as
        // LimitsFailWithTheirKind shows. path begins with a slash, since base has none at its end.
        return net::Request { .url = base + path, .protocols = "http" };
    }

    std::optional<rt::proc::Child> server;
    std::string base;
};

using Http = Mock;

TEST_F(Http, AnswersCarryStatusBodyAndType)
{
    auto ok = net::perform(get("/ok"));
    ASSERT_TRUE(ok) << ok.error().chain();
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "hello");
    EXPECT_EQ(ok->content_type, "text/plain");

    // An error status is an answer, not a failure.
    auto missing = net::perform(get("/nowhere"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

TEST_F(Http, PostSendsHeadersAndBody)
{
    auto request = get("/echo");
    request.method = "POST";
    request.headers = { { "Authorization", "secret" }, { "Content-Type", "application/json" } };
    request.body = R"({"q":1})";
    auto echo = net::perform(request);
    ASSERT_TRUE(echo) << echo.error().chain();
    EXPECT_NE(echo->body.find(R"("method": "POST")"), std::string::npos) << echo->body;
    // The echo gives header names in lower case, although the request spelled it "Authorization".
    EXPECT_NE(echo->body.find(R"("authorization": "secret")"), std::string::npos) << echo->body;
    // The echoed body is a JSON string inside JSON, so its quotes come back with backslashes.
    EXPECT_NE(echo->body.find(R"("body": "{\"q\":1}")"), std::string::npos) << echo->body;
}

TEST_F(Http, RedirectsAreNotFollowedUnlessAllowed)
{
    auto held = net::perform(get("/redirect"));
    ASSERT_TRUE(held);
    // Without max_redirects the 302 itself is the answer and counts as success. Only a limit that
    // was set and then exceeded is a failure, as /loop shows further down.
    EXPECT_EQ(held->status, 302);

    auto request = get("/redirect");
    request.max_redirects = 1;
    auto followed = net::perform(request);
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body, "hello");
    // url is the address that finally answered, not the one requested.
    EXPECT_EQ(followed->url, base + "/ok");
}

TEST_F(Http, LimitsFailWithTheirKind)
{
    auto big = get("/big");
    // /big sends 1 MiB, well over this limit. With a 200 status the whole request fails and no
    // shortened body is returned.
    big.max_body = 1000;
    auto too_large = net::perform(big);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().kind(), FailKind::TooLarge);
    EXPECT_EQ(too_large.error().text(), "answer from " + base.substr(7) + " is over the 1000-byte limit");

    auto stall = get("/stall");
    stall.stall_limit = 1s;
    auto stalled = net::perform(stall);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().kind(), FailKind::Timeout);
    EXPECT_EQ(stalled.error().text(), base.substr(7) + " stalled: no data for 1 s");

    // https only by default: a plain-http address is refused before any byte.
    auto plain = net::perform(net::Request { .url = base + "/ok" });
    ASSERT_FALSE(plain);
    // Only the start of the message is compared; the reason after the colon is left open and
    // printed if the check fails.
    EXPECT_EQ(plain.error().text().rfind("could not reach " + base.substr(7) + ": ", 0), 0u) << plain.error().text();
}

TEST_F(Http, SinkTakesTheBodyAndCanStopIt)
{
    std::string seen;
    std::uint64_t last = 0, total = 0;
    // Returning true from on_data asks for more and false ends the transfer. The callbacks write
    // to locals by reference, so those must live until perform returns.
    net::Sink keep { .on_data = [&](std::string_view bytes) { seen.append(bytes); return true; },
                     .on_progress = [&](std::uint64_t now, std::uint64_t all) { last = now; total = all; } };
    auto whole = net::perform(get("/big"), &keep);
    ASSERT_TRUE(whole) << whole.error().chain();
    // With a sink the bytes go to on_data alone and body stays empty. The last progress report has
    // to reach the full 1 << 20 bytes.
    EXPECT_TRUE(whole->body.empty());
    EXPECT_EQ(seen.size(), 1u << 20);
    EXPECT_EQ(last, 1u << 20);
    EXPECT_EQ(total, 1u << 20);

    net::Sink stop { .on_data = [](std::string_view) { return false; } };
    auto cancelled = net::perform(get("/big"), &stop);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind(), FailKind::Cancelled);
}

TEST_F(Http, AnErrorStatusIsTheAnswerBeforeAnyByteOfItsBody)
{
    // 2026-12: a 404 page over max_body failed as too large, and a sink
    // took the page as if it were the file.
    auto capped = get("/missing-big");
    capped.max_body = 1000;
    auto cut = net::perform(capped);
    ASSERT_TRUE(cut) << cut.error().chain();
    EXPECT_EQ(cut->status, 404);
    // For an error status max_body cuts the page instead of failing: exactly the first 1000 bytes
    // are kept, so the caller still sees the 404.
    EXPECT_EQ(cut->body, std::string(1000, 'e'));

    std::size_t chunks = 0, reports = 0;
    net::Sink count { .on_data = [&](std::string_view) { ++chunks; return true; },
                      .on_progress = [&](std::uint64_t, std::uint64_t) { ++reports; } };
    auto sunk = net::perform(get("/missing-big"), &count);
    ASSERT_TRUE(sunk) << sunk.error().chain();
    EXPECT_EQ(sunk->status, 404);
    // An error page reaches neither callback, so code that writes a file from on_data does not
    // store the page in it.
    EXPECT_EQ(chunks, 0u);
    EXPECT_EQ(reports, 0u);

    auto loop = get("/loop");
    loop.max_redirects = 3;
    auto looped = net::perform(loop);
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error().kind(), FailKind::Redirect);
    EXPECT_EQ(looped.error().text(), "request to " + base.substr(7) + " was redirected more than 3 times");
}

TEST(HttpProtocols, PlainHttpOnlyToALoopbackHost)
{
    struct Case {
        char const* url;
        char const* protocols;
    };
    Case const cases[] = {
        { "http://127.0.0.1:8080/graphql", "http,https" },
        { "http://127.0.0.1/x", "http,https" },
        { "http://localhost:9/x", "http,https" },
        { "http://localhost", "http,https" },
        { "http://[::1]:9/x", "http,https" },
        { "https://example.com/x", "https" },
        { "http://example.com/x", "https" },
        { "http://127.0.0.2:8080/x", "https" },
        { "http://127.0.0.1.example.com/x", "https" },
        // The host is what follows the credentials.
        { "http://localhost:80@example.com/x", "https" },
        { "http://127.0.0.1:1@example.com/x", "https" },
        { "not a url", "https" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(net::allowed_protocols(c.url), c.protocols) << c.url;
}

// The port stays, because it is part of what identifies the server, while user and password go, so
// that they do not end up in a message built from the host. Text without a scheme is taken as a
// host already.
TEST(HttpHost, DropsPathQueryAndCredentials)
{
    EXPECT_EQ(net::host_of("https://api.example.com:8443/graphql?key=1"), "api.example.com:8443");
    EXPECT_EQ(net::host_of("https://user:pw@example.com/x"), "example.com");
    EXPECT_EQ(net::host_of("example.com"), "example.com");
}

} // namespace
