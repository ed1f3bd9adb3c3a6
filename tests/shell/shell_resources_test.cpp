// The two schemes' answers and the packer, without a window.
#include "shell/resources.h"
#include "support/invoke.h"
#include "support/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

namespace tolk::shell {
// Declared by hand: the namespace and the empty parameter list must match the definition, or the
// test does not link.
AssetTable shell_test_pages();
}

using namespace tolk;
using namespace tolk::shell;
namespace fs = std::filesystem;

TEST(AppScheme, ServesPackedFilesWithFallbacksAndTypes)
{
    struct Case {
        char const* uri;
        // The entry page's marker doubles as the sign of a fallback: a row that wants "Tolk shell
        // probe" for an unknown path passes only if the entry page came back.
        char const* served; // a text the served file contains
        char const* mime;
    };
    Case const cases[] = {
        { "tolk://app/", "Tolk shell probe", "text/html" },
        { "tolk://app", "Tolk shell probe", "text/html" },
        { "tolk://app/no/such/view", "Tolk shell probe", "text/html" },
        { "tolk://app/assets/probe.js?v=3#top", "messageHandlers", "text/javascript" },
        { "tolk://app/icon.svg", "<svg", "image/svg+xml" },
        { "tolk://app/ping.wav", "WAVE", "audio/wav" },
        { "tolk://app/ping", "Tolk shell probe", "text/html" }, // no extension guessing: the entry page
    };
    auto table = shell_test_pages();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.uri);
        // The answer has to be found without the query and the fragment: "assets/probe.js?v=3#top"
        // must reach the packed script, not fall back to the entry page.
        auto answer = answer_app_request(table, c.uri);
        ASSERT_TRUE(answer);
        EXPECT_NE(answer->bytes.find(c.served), std::string::npos);
        EXPECT_EQ(answer->mime, c.mime);
        // Both sides are booleans, so this ties the policy to the type in both directions: HTML
        // must carry one, and a script, an image or a sound must not.
        EXPECT_EQ(answer->csp.empty(), answer->mime != "text/html");
    }
}

TEST(AppScheme, PagePolicyAllowsOnlyOwnScriptsAndTheInlineOneByHash)
{
    auto answer = answer_app_request(shell_test_pages(), "tolk://app/index.html");
    ASSERT_TRUE(answer);
    // The text searched for stops at "sha256-", so the inline script may change without touching
    // this test. The order of the sources before it is fixed, though.
    EXPECT_NE(answer->csp.find("script-src 'self' 'wasm-unsafe-eval' 'sha256-"), std::string::npos) << answer->csp;
    // The opening quote matters: 'wasm-unsafe-eval' contains the same words, but not directly
    // after a quote, so the permitted source does not trip this check.
    EXPECT_EQ(answer->csp.find("'unsafe-eval'"), std::string::npos);
    EXPECT_NE(answer->csp.find("frame-src 'none'"), std::string::npos);
}

TEST(AppScheme, PagePolicyLetsThePageReachTheAnalyticsServiceOnly)
{
    struct Case {
        char const* address;
        char const* origin;
    };
    Case const cases[] = {
        { "https://eu.example.com", "https://eu.example.com" },
        { "http://127.0.0.1:8123/ingest/", "http://127.0.0.1:8123" },
        { "http://[::1]:80", "http://[::1]:80" },
        { "https://a.example.com; script-src *", "" },
        { "https://a.example.com 'unsafe-eval'", "" },
        { "javascript:alert(1)", "" },
        { "ftp://files.example.com", "" },
        { "https://", "" },
        { "", "" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(connect_origin(c.address), c.origin) << c.address;

    ::setenv("TOLK_ANALYTICS_HOST", "http://127.0.0.1:8123/", 1);
    std::string policy = content_security_policy("");
    // The closing semicolon is part of the match, so the configured origin, without its trailing
    // slash, must be the last source in the list.
    EXPECT_NE(policy.find("connect-src 'self' tolk-asset: http://127.0.0.1:8123;"), std::string::npos) << policy;
    ::setenv("TOLK_NO_ANALYTICS", "1", 1);
    // The host variable is still set here, so this shows that the opt-out wins over it. The policy
    // has to read the environment at each call for these steps to differ.
    EXPECT_EQ(content_security_policy("").find("127.0.0.1"), std::string::npos);
    ::unsetenv("TOLK_NO_ANALYTICS");
    ::setenv("TOLK_ANALYTICS_HOST", "", 1);
    EXPECT_NE(content_security_policy("").find("connect-src 'self' tolk-asset:;"), std::string::npos);
    ::unsetenv("TOLK_ANALYTICS_HOST");
}

TEST(AssetScheme, ServesOnlyCanonicalPathsInsideTheScope)
{
    test::TempHome home;
    fs::path h = home.path();
    fs::create_directories(h / ".tolk" / "attachments" / "s1");
    fs::create_directories(h / ".ssh");
    test::write_file(h / ".tolk" / "attachments" / "s1" / "shot one.png", "\x89PNG\r\n\x1a\nrest");
    test::write_file(h / ".ssh" / "id_rsa", "secret");
    // Two links cross the border in opposite directions. This one sits in the scope and leads out,
    // the next sits outside and leads in; the verdict must follow the target, not the place of the
    // link.
    fs::create_symlink(h / ".ssh" / "id_rsa", h / ".tolk" / "attachments" / "s1" / "key.png");
    fs::create_symlink(h / ".tolk" / "attachments" / "s1" / "shot one.png", h / "outside-link.png");
    ::mkfifo((h / ".tolk" / "attachments" / "s1" / "pipe").c_str(), 0600);
    auto roots = asset_scope_roots(h);
    // The home path is absolute and brings its own leading slash, so it can follow the host
    // directly.
    std::string base = "tolk-asset://localhost" + h.string();

    struct Case {
        char const* name;
        std::string uri;
        bool served;
    };
    // "shot%2520one.png" decodes once to "shot%20one.png", a file that does not exist; decoding
    // twice would reach the real picture. The fifo row matters for time as well: a plain blocking
    // open for reading would wait for a writer and hang the test.
    Case const cases[] = {
        { "file in the scope", base + "/.tolk/attachments/s1/shot%20one.png", true },
        { "link from outside into the scope", base + "/outside-link.png", true },
        { "dot-dot out of the scope", base + "/.tolk/attachments/../../.ssh/id_rsa", false },
        { "encoded dot-dot", base + "/.tolk/attachments/%2E%2E/%2E%2E/.ssh/id_rsa", false },
        { "encoded slashes", base + "/.tolk/attachments/..%2F..%2F.ssh%2Fid_rsa", false },
        { "symlink pointing outside", base + "/.tolk/attachments/s1/key.png", false },
        { "decoded once only", base + "/.tolk/attachments/s1/shot%2520one.png", false },
        { "the scope root itself", base + "/.tolk/attachments", false },
        { "a fifo in the scope", base + "/.tolk/attachments/s1/pipe", false },
        { "outside entirely", base + "/.ssh/id_rsa", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Decoding succeeds for every row, even those outside the scope. The refusal has to come
        // from open_scoped_file, which sees the decoded path.
        auto path = asset_request_path(c.uri);
        ASSERT_TRUE(path) << path.error().text();
        auto fd = open_scoped_file(path.value(), roots);
        EXPECT_EQ(fd.has_value(), c.served);
        if (fd) {
            char head[8];
            // The picture holds 12 bytes, the 8 of the PNG signature and "rest", so a full read of
            // 8 is certain for a served row.
            EXPECT_EQ(::read(fd.value(), head, sizeof head), 8);
            ::close(fd.value());
            EXPECT_EQ(file_mime_type(path.value(), std::string_view(head, 8)), "image/png");
        }
    }
    EXPECT_EQ(open_scoped_file(h.string() + "/.ssh/id_rsa", roots).error().text(),
        "not allowed: " + h.string() + "/.ssh/id_rsa is outside the asset scope");
    // These fail at decoding, before a path exists to check: "%zz" is not hexadecimal, "%00" would
    // end a C path early, and "%4" is cut short.
    EXPECT_FALSE(asset_request_path(base + "/a%zz"));
    EXPECT_FALSE(asset_request_path(base + "/a%00b"));
    EXPECT_FALSE(asset_request_path(base + "/a%4"));
}

TEST(Packer, PacksAPlaceholderPageWhenTheFrontEndIsNotBuilt)
{
    // "no-dist" is never created, which is what sends the packer to its placeholder.
    test::TempHome scratch;
    fs::path cpp = scratch.path() / "out.cpp", bin = scratch.path() / "out.bin";
    std::string command = tolk::test::pack_path() + " " + (scratch.path() / "no-dist").string() + " " + cpp.string() + " "
        + bin.string() + " placeholder_assets";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::string source = test::read_file(cpp);
    // The generated table must name the entry page, and the count checked next shows that it is
    // the sole file in it.
    EXPECT_NE(source.find("{ \"/index.html\", "), std::string::npos) << source;
    EXPECT_NE(source.find("1 files"), std::string::npos);
    EXPECT_GT(fs::file_size(bin), 0u);
}
