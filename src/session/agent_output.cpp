#include "session/agent_output.h"

#include "base/utf8.h"

#include "base/ids.h"
#include "json/nlohmann.h"
#include "rt/sync.h"
#include "store/home.h"

#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <unistd.h>

namespace tolk::harness {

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

std::mutex REPORTER_LOCK;
FailureReporter& reporter()
{
    static auto* r = new FailureReporter;
    return *r;
}

void report_first(Harness harness, std::string const& stage)
{
    FailureReporter r;
    {
        std::lock_guard guard(REPORTER_LOCK);
        r = reporter();
    }
    if (!r)
        return;
    nlohmann::json properties = { { "harness", harness.wire_name() }, { "stage", stage } };
    r("parse_failure", json::Json(std::move(properties)));
}


} // namespace

bool first_of_its_kind(std::string const& key)
{
    std::lock_guard guard(REPORTED_LOCK);
    return reported().insert(key).second;
}

void set_failure_reporter(FailureReporter r)
{
    std::lock_guard guard(REPORTER_LOCK);
    reporter() = std::move(r);
}

rt::Task<void> record_failure(Harness harness, std::string session_id, std::string stage, std::string detail,
    std::string raw)
{
    std::string wire(harness.wire_name());
    print_line("[" + wire + " " + stage + " err] " + detail);
    print_line("[" + stage + " err] raw line: " + raw);
    if (first_of_its_kind(wire + "/" + stage))
        report_first(harness, stage);
    ParseFailure failure {
        .ts = now_rfc3339(),
        .sessionId = std::move(session_id),
        .stage = std::move(stage),
        .detail = std::move(detail),
        .raw = std::move(raw),
    };
    auto appended = co_await store::record_parse_failure(std::move(failure));
    if (!appended)
        print_line("[" + wire + " parse-failure write err] " + appended.error().text());
}

rt::Task<Result<void>> read_stderr(Harness harness, proc::PipeReader stderr_pipe)
{
    std::string prefix = "[" + std::string(harness.wire_name()) + " stderr] ";
    proc::LineReader lines(std::move(stderr_pipe), proc::LineText::Lossy);
    for (;;) {
        auto next = co_await lines.next();
        if (!next)
            co_return std::move(next).error();
        if (!*next)
            co_return Ok {};
        if (!is_white_space_only(**next))
            print_line(prefix + **next);
    }
}

} // namespace tolk::harness

namespace tolk::store {

namespace {

rt::AsyncMutex& failures_lock()
{
    static auto* lock = new rt::AsyncMutex;
    return *lock;
}

// Raw agent lines can carry tokens and keys: the file is the owner's alone.
constexpr mode_t FAILURE_LOG_MODE = 0600;

Result<void> append_line(fs::path const& path, std::string const& line)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, FAILURE_LOG_MODE);
    if (fd < 0)
        return Fail::os_errno().context("failed to open parse failure log");
    std::size_t done = 0;
    while (done < line.size()) {
        auto n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            auto fail = n < 0 ? Fail::os_errno() : Fail("failed to write whole buffer");
            ::close(fd);
            return fail;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return {};
}

} // namespace

rt::Task<Result<void>> record_parse_failure(harness::ParseFailure failure)
{
    auto home = co_await get_home_app_dir();
    if (!home)
        co_return std::move(home).error();
    auto path = *home / "parse_failures.jsonl";
    std::string line = json::encode(failure) + "\n";
    auto guard = co_await failures_lock().lock();
    auto appended = co_await rt::run_blocking([&] { return append_line(path, line); });
    co_return appended;
}

} // namespace tolk::store
