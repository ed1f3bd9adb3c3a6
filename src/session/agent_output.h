#pragma once
// Agent output the readers cannot use: a line that fails to parse or map is
// recorded (stderr, analytics once per kind, ~/.tolk/parse_failures.jsonl)
// and the reader goes on.
//
//   co_await session::record_failure(HarnessKind::Codex, session_id, "parse", "not a JSON-RPC message", line);
#include "base/fail.h"
#include "events/harness.h"
#include "json/codec.h"
#include "json/json.h"
#include "rt/async.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tolk::session {

// One line of parse_failures.jsonl, keys in this order.
struct ParseFailure {
    std::string ts; // RFC 3339 UTC with milliseconds
    std::string sessionId;
    std::string stage; // "parse", "map", "stray_response", "unknown_method", ...
    std::string detail;
    std::string raw;
};

// What stderr shows of a line and of its detail. A 50 MB garbage line once
// added as much to stderr; the start of a line says what kind it is, the
// end often whose.
constexpr std::size_t KEPT_HEAD_BYTES = 4096;
constexpr std::size_t KEPT_TAIL_BYTES = 1024;
// `text` as it is, or when longer its kept head and tail around
// "…[<n> of <length> bytes left out]…".
std::string shortened(std::string_view text);
// `text` as it is, or when longer its kept head and
// "…[<n> of <length> bytes left out]".
std::string headed(std::string_view text);

// Never fails: a failure to record is printed and the reader carries on.
// Prints two lines, "[<wire name> <stage> err] <detail>" and
// "[<stage> err] raw line: <raw>", with detail and raw shortened; the file
// keeps them whole (see PARSE_FAILURE_LOG_LIMIT).
rt::Task<void> record_failure(Harness harness, std::string session_id, std::string stage, std::string detail,
    std::string raw);

// True the first time `key` is offered in this run.
bool first_of_its_kind(std::string const& key);

// Where the first failure of each harness and stage is reported, as the
// analytics error of kind "parse_failure" with "harness" and "stage".
// Analytics installs itself here; without it nothing is sent.
using FailureReporter = std::function<void(std::string_view kind, json::Json properties)>;
void set_failure_reporter(FailureReporter reporter);

// The file is for finding what a harness does not understand, which a few
// thousand records do; an agent stuck printing garbage must not fill the
// disk. A record longer than this keeps the heads of its detail and raw
// line (headed); so does the record that takes the file to this size, which
// is followed by one of stage "log_full", and nothing after.
constexpr std::uint64_t PARSE_FAILURE_LOG_LIMIT = 8 * 1024 * 1024;

// Appends one record to ~/.tolk/parse_failures.jsonl (created 0600).
rt::Task<Result<void>> record_parse_failure(ParseFailure failure);

} // namespace tolk::session

namespace tolk::json {
template<>
inline constexpr auto RECORD<session::ParseFailure> = record("ParseFailure",
    required("ts", &session::ParseFailure::ts),
    required("sessionId", &session::ParseFailure::sessionId),
    required("stage", &session::ParseFailure::stage),
    required("detail", &session::ParseFailure::detail),
    required("raw", &session::ParseFailure::raw));
}
