#include "session/agent_output.h"

#include "base/fd.h"
#include "base/ids.h"
#include "base/redact.h"
#include "json/nlohmann.h"
#include "rt/sync.h"
#include "store/home.h"

#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace tolk::session {

namespace {

// One call per line, so lines of concurrent tasks interleave only whole.
void print_line(std::string line)
{
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::mutex REPORTED_LOCK;
std::set<std::string>& reported()
{
    static auto* keys = new std::set<std::string>; // never destroyed: tasks may outlive statics
    return *keys;
}

std::mutex FAILURE_REPORTER_LOCK;
FailureReporter& reporter()
{
    static auto* r = new FailureReporter;
    return *r;
}

void report_first(Harness harness, std::string const& stage)
{
    FailureReporter r;
    {
        std::lock_guard guard(FAILURE_REPORTER_LOCK);
        r = reporter();
    }
    if (!r)
        return;
    nlohmann::json properties = { { "harness", harness.wire_name() }, { "stage", stage } };
    r("parse_failure", json::Json(std::move(properties)));
}

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// One failure, one line of stderr: a line feed or carriage return in the
// text (a direct caller's raw line) is printed escaped.
std::string one_line(std::string text)
{
    for (std::size_t at = 0; (at = text.find_first_of("\n\r", at)) != std::string::npos; at += 2)
        text.replace(at, 1, text[at] == '\n' ? "\\n" : "\\r");
    return text;
}

} // namespace

std::string shortened(std::string_view text)
{
    if (text.size() <= KEPT_HEAD_BYTES + KEPT_TAIL_BYTES)
        return std::string(text);
    // Cut between characters, so valid text stays valid.
    std::size_t head = KEPT_HEAD_BYTES;
    while (head > KEPT_HEAD_BYTES - 3 && continuation_byte(text[head]))
        --head;
    std::size_t tail = text.size() - KEPT_TAIL_BYTES;
    while (tail < text.size() - KEPT_TAIL_BYTES + 3 && continuation_byte(text[tail]))
        ++tail;
    return std::string(text.substr(0, head)) + "\u2026[" + std::to_string(tail - head) + " of "
        + std::to_string(text.size()) + " bytes left out]\u2026" + std::string(text.substr(tail));
}

std::string headed(std::string_view text)
{
    if (text.size() <= KEPT_HEAD_BYTES)
        return std::string(text);
    std::size_t head = KEPT_HEAD_BYTES;
    while (head > KEPT_HEAD_BYTES - 3 && continuation_byte(text[head]))
        --head;
    return std::string(text.substr(0, head)) + "\u2026[" + std::to_string(text.size() - head) + " of "
        + std::to_string(text.size()) + " bytes left out]";
}

bool first_of_its_kind(std::string const& key)
{
    std::lock_guard guard(REPORTED_LOCK);
    return reported().insert(key).second;
}

void set_failure_reporter(FailureReporter r)
{
    std::lock_guard guard(FAILURE_REPORTER_LOCK);
    reporter() = std::move(r);
}

rt::Task<void> record_failure(Harness harness, std::string session_id, std::string stage, std::string detail,
    std::string raw)
{
    std::string wire(harness.wire_name());
    // A line the reader could not take is still what the agent said: a key
    // in it stays out of our stderr and of the file.
    detail = redact_secrets(detail);
    raw = redact_secrets(raw);
    // Both lines in one write, so another task's line never comes between.
    print_line(one_line("[" + wire + " " + stage + " err] " + shortened(detail)) + "\n"
        + one_line("[" + stage + " err] raw line: " + shortened(raw)));
    if (first_of_its_kind(wire + "/" + stage))
        report_first(harness, stage);
    ParseFailure failure {
        .ts = now_rfc3339(),
        .sessionId = std::move(session_id),
        .stage = std::move(stage),
        .detail = std::move(detail),
        .raw = std::move(raw),
    };
    auto appended = co_await record_parse_failure(std::move(failure));
    if (!appended)
        print_line("[" + wire + " parse-failure write err] " + appended.error().text());
}

namespace {

rt::AsyncMutex& failures_lock()
{
    static auto* lock = new rt::AsyncMutex;
    return *lock;
}

// Raw agent lines can carry tokens and keys: the file is the owner's alone.
constexpr mode_t FAILURE_LOG_MODE = 0600;

std::string encoded(ParseFailure const& failure) { return json::encode(failure) + "\n"; }

ParseFailure with_heads(ParseFailure failure)
{
    failure.detail = headed(failure.detail);
    failure.raw = headed(failure.raw);
    return failure;
}

// Appends `failure` whole, or with the heads of its texts when it alone
// exceeds the limit; the record that takes the file to its limit keeps the
// heads and is followed by `notice`; past the limit nothing. The size is the
// file's own, so the limit holds across runs.
Result<void> append_record(std::filesystem::path const& path, ParseFailure const& failure, std::string const& notice)
{
    Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, FAILURE_LOG_MODE));
    if (!fd)
        return store::with_cause("failed to open parse failure log", Fail::os_errno());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return Fail::os_errno();
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (size >= PARSE_FAILURE_LOG_LIMIT)
        return {};
    bool over_the_limit = failure.raw.size() + failure.detail.size() >= PARSE_FAILURE_LOG_LIMIT;
    std::string record = encoded(over_the_limit ? with_heads(failure) : failure);
    if (size + record.size() < PARSE_FAILURE_LOG_LIMIT)
        return write_all(fd.get(), record);
    return write_all(fd.get(), encoded(with_heads(failure)) + notice);
}

} // namespace

rt::Task<Result<void>> record_parse_failure(ParseFailure failure)
{
    auto home = co_await store::get_home_app_dir();
    if (!home)
        co_return std::move(home).error();
    auto path = *home / "parse_failures.jsonl";
    ParseFailure full {
        .ts = failure.ts,
        .sessionId = failure.sessionId,
        .stage = "log_full",
        .detail = "parse_failures.jsonl reached " + std::to_string(PARSE_FAILURE_LOG_LIMIT)
            + " bytes: later failures are printed, not recorded",
        .raw = "",
    };
    std::string notice = json::encode(full) + "\n";
    auto guard = co_await failures_lock().lock();
    auto appended = co_await rt::run_blocking([&] { return append_record(path, failure, notice); });
    co_return appended;
}

} // namespace tolk::session
