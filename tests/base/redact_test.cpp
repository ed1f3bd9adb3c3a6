// The one redaction of what an agent said: the shapes secret scanners know
// by their prefix, and what it must leave alone.
#include "base/redact.h"

#include <gtest/gtest.h>

using namespace tolk;

TEST(Redact, HidesTheWellKnownShapesOfCredentialsAndKeepsTheRest)
{
    struct Case {
        char const* name;
        std::string_view text;
        std::string_view shown;
    };
    constexpr Case CASES[] = {
        { "sk key", "bad key sk-ant-api03-AbC_12-xyz in env", "bad key [redacted] in env" },
        { "bearer", "Authorization: Bearer abc.def-ghi/+=", "Authorization: Bearer [redacted]" },
        { "basic", "Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic [redacted]" },
        { "key=", "OPENAI_API_KEY=abc123 next", "OPENAI_API_KEY=[redacted] next" },
        { "json token", R"({"token": "t0p", "user": "me"})", R"({"token": "[redacted]", "user": "me"})" },
        { "github token", "remote: ghp_ABCDEFGHIJKLMNOPqrstuvwxyz0123 rejected", "remote: [redacted] rejected" },
        { "aws key id", "using AKIAIOSFODNN7EXAMPLE now", "using [redacted] now" },
        { "aws temporary key id", "id ASIAY34FZKBOKMUTVV7A,", "id [redacted]," },
        { "aws secret in a config", "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
            "aws_secret_access_key = [redacted]" },
        { "aws secret in json", R"({"SecretAccessKey": "wJalrXUtnFEMI/K7MDENG", "Region": "eu"})",
            R"({"SecretAccessKey": "[redacted]", "Region": "eu"})" },
        { "slack bot token", "xoxb-123456789012-1234567890123-AbCdEfGhIjKlMnOp failed", "[redacted] failed" },
        { "slack webhook", "POST https://hooks.slack.com/services/T0000/B0000/XXXXXXXX ok",
            "POST https://hooks.slack.com/services/[redacted] ok" },
        { "url password", "fetch https://user:PASS-word@host.example/x.git", "fetch https://user:[redacted]@host.example/x.git" },
        { "database url", "postgres://app:s3cret@db:5432/main", "postgres://app:[redacted]@db:5432/main" },
        { "jwt", "tok eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0 end",
            "tok [redacted] end" },
        { "stripe", "charge with sk_live_4eC39HqLyjWDarjtT1zdp7dc", "charge with [redacted]" },
        { "gitlab", "glpat-xxxxxxxxxxxxxxxxxxxx expired", "[redacted] expired" },
        { "google api key", "key AIzaSyDaGmWKa4JsXZ-HjGw7ISLn_3namBGewQe", "key [redacted]" },
        { "npm", "//registry.npmjs.org/:_authToken=npm_abcdefghijklmnopqrstuvwxyz0123456789",
            "//registry.npmjs.org/:_authToken=[redacted]" },
        { "hugging face", "hf_abcdefghijklmnopqrstuvwxyzABCDEF", "[redacted]" },
        { "pem block in one text",
            "key:\n-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA\nqwerty==\n-----END RSA PRIVATE KEY-----\nafter",
            "key:\n-----BEGIN RSA PRIVATE KEY-----\n[redacted]\n-----END RSA PRIVATE KEY-----\nafter" },
        { "pem block escaped in json", R"({"k":"-----BEGIN PRIVATE KEY-----\nMIIEvQ\n-----END PRIVATE KEY-----\n"})",
            R"({"k":"-----BEGIN PRIVATE KEY-----[redacted]-----END PRIVATE KEY-----\n"})" },
        { "pem block never closed", "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEE", "-----BEGIN EC PRIVATE KEY-----\n[redacted]\n" },
        // What must stay as it is
        { "plain error", "Error: Can only use --worktree in a git repository", "Error: Can only use --worktree in a git repository" },
        { "token count", "used 1200 tokens: ok", "used 1200 tokens: ok" },
        { "a word like a prefix", "asia and akia are words; eyJ alone; xox", "asia and akia are words; eyJ alone; xox" },
        { "url with a port", "see https://example.com:8443/path@v2", "see https://example.com:8443/path@v2" },
        { "certificate", "-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----",
            "-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----" },
        { "opening line alone", "-----BEGIN OPENSSH PRIVATE KEY-----", "-----BEGIN OPENSSH PRIVATE KEY-----" },
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(redact_secrets(c.text), c.shown);
    }
}

TEST(Redact, AKeyQuotedLineByLineIsHiddenBetweenItsOpeningAndClosingLines)
{
    KeyBlocks blocks;
    std::vector<std::string> shown;
    for (auto line : { "before sk-ant-api03-abcdefghij", "-----BEGIN OPENSSH PRIVATE KEY-----", "b3BlbnNzaC1rZXkt",
             "QyNTUxOQAAACBh", "-----END OPENSSH PRIVATE KEY-----", "after", "-----BEGIN CERTIFICATE-----", "MIIC" })
        shown.push_back(redact_line(blocks, line));
    EXPECT_EQ(shown,
        (std::vector<std::string> { "before [redacted]", "-----BEGIN OPENSSH PRIVATE KEY-----", "[redacted]",
            "[redacted]", "-----END OPENSSH PRIVATE KEY-----", "after", "-----BEGIN CERTIFICATE-----", "MIIC" }));
}

TEST(Redact, LongTextIsSearchedInPiecesAndAKeyPastTheFirstIsHidden)
{
    std::string text = std::string(9000, 'x') + " password=zzz9 " + std::string(5000, 'y') + " ghp_ABCDEFGHIJKLMNOPqrstuvwxyz0123";
    auto before = redactions_run();
    EXPECT_EQ(redact_secrets(text), std::string(9000, 'x') + " password=[redacted] " + std::string(5000, 'y') + " [redacted]");
    EXPECT_LE(redactions_run() - before, 5u);
}
