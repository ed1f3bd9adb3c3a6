#pragma once
// The pieces the verbs are made of, shared by this folder's files and its
// tests: the DevTools bridge, the page script, pointer input, load waits,
// captures, the recordings registry and the answer helpers.
#include "browser/automation/automation.h"
#include "browser/automation/movie.h"
#include "browser/host.h"
#include "rt/sync.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolk::browser::automation {

using namespace std::chrono_literals;

// ------------------------------------------------------------ DevTools bridge

// An answer not here by then is given up; a late one is dropped.
constexpr auto DEVTOOLS_LIMIT = 30s;
constexpr std::string_view REFUSED = "the page refused the command";

// One DevTools method on a tab: the "result" object of its answer.
rt::Task<Result<json::Json>> cdp(std::int32_t tab, std::string method, json::Json params);
// The value of a script (promises awaited), or its exception's first line.
rt::Task<Result<json::Json>> eval(std::int32_t tab, std::string expression);
// `body` run on the first element the locator finds, as `el`.
rt::Task<Result<json::Json>> with_element(std::int32_t tab, proto::Locator at, std::string body);
// The observer's step for one answer (main thread): hands it to its waiter.
void deliver(std::int32_t tab, std::int32_t message_id, bool success, std::string const& result);
// The id the next message takes.
std::int32_t peek_next_id();

// The page functions every element, outline, counting and waiting script
// carries, as constants inside the script's own function.
extern std::string_view const PAGE_FUNCTIONS;
// "(() => { " PAGE_FUNCTIONS statements " })()"
std::string page_script(std::string_view statements);
std::string element_script(proto::Locator const& at, std::string_view body);

// ------------------------------------------------------------ pointer and form input

struct Point {
    double x = 0;
    double y = 0;
};

// Waits so a recorded click shows its ripple before it lands.
constexpr auto RIPPLE_LEAD = 150ms;
extern std::string_view const RIPPLE;

// Pointing: where the element's centre is, reachable. A click also refuses
// an element a user could not press (disabled).
enum class Aim { Point, Press };
rt::Task<Result<Point>> center(std::int32_t tab, proto::Locator at, Aim aim = Aim::Point);
rt::Task<Result<void>> mouse(std::int32_t tab, std::string type, Point at, json::Json extra);
rt::Task<Result<void>> click(std::int32_t tab, proto::Locator at, std::uint32_t count);
// What a focus is for: typing and filling refuse a field that takes no text.
enum class Entry { Focus, Type, Fill };
// What a field held when focused for typing: `before` is its text just
// before the insertion (after the clearing of a fill), `keep` what goes back
// when the text does not go in. The field carries a mark until checked.
struct Held {
    std::string before;
    std::string keep;
};
rt::Task<Result<Held>> focus(std::int32_t tab, proto::Locator at, Entry entry);
// After the insertion of a non-empty text: whether the marked field's text
// changed; when not, the held text goes back and the answer says so.
rt::Task<Result<void>> took_text(std::int32_t tab, proto::Locator at, Held held);
rt::Task<Result<bool>> checked(std::int32_t tab, proto::Locator at);
rt::Task<Result<void>> set_checked(std::int32_t tab, proto::Locator at, bool want);

// ------------------------------------------------------------ loads, new tabs, captures

constexpr auto POLL_EVERY = 50ms;
constexpr auto LOAD_LIMIT = 20s;
// An idle tab gets this long for a navigation to begin.
constexpr auto LOAD_GRACE = 600ms;
constexpr auto NEW_TAB_LIMIT = 20s;
// The front end's acknowledgement of a shutter; without one the capture goes on.
constexpr auto SHUTTER_ACK_LIMIT = 700ms;
// After the acknowledgement, after capture metrics, before closing the shutter:
// the view needs a frame or two to show the change.
constexpr auto SETTLE = 150ms;
// How long the front end's own page snapshot waits for another capture.
constexpr auto SNAPSHOT_LOCK_LIMIT = 300ms;

rt::Task<Result<void>> wait_loaded(std::int32_t tab);
rt::Task<Result<std::int32_t>> new_tab(std::string session_id, std::vector<std::int32_t> known);
rt::Task<Result<std::string>> grab(std::int32_t tab);

extern std::atomic<std::uint64_t> SHUTTER_SHOT;
extern std::atomic<bool> SHUTTER_OPEN;
extern std::atomic<std::uint64_t> SHUTTER_ACK;
// One capture at a time in the whole application.
rt::AsyncMutex& capturing();
rt::Task<void> await_shutter(std::uint64_t shot);
// The acknowledgement's step (main thread): raises SHUTTER_ACK, never lowers it.
void acknowledge(std::uint64_t shot);
// Opens the shutter: the shot number, after the front end had its moment.
rt::Task<std::uint64_t> shutter(std::string const& session_id);

// ------------------------------------------------------------ recordings

// The frame loop's period: about 30 frames a second.
constexpr auto FRAME_EVERY = 33ms;

struct Viewport {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(Viewport const&, Viewport const&) = default;
};

struct Recording {
    std::shared_ptr<Movie> recorder;
    Viewport viewport;
    std::uint64_t shot = 0;
    std::uint64_t pauses = 0;
    std::int32_t tab = 0;
    bool paused = false;
    bool closed = false;
};

// Session id -> its one recording. Held for one lookup or change only.
std::mutex& recording_mutex();
std::map<std::string, Recording>& recordings(); // under recording_mutex()

std::optional<Viewport> parked(std::int32_t tab);
std::optional<std::pair<std::int32_t, Viewport>> recording_of(std::string const& session_id);
void set_paused(std::string const& session_id, bool paused);
// Takes the session's recording out of the registry.
std::optional<Recording> take_recording(std::string const& session_id);
void film(std::string session_id, std::int32_t tab, std::uint64_t shot, std::uint64_t first_digest);
rt::Task<void> end_recording(std::string session_id, std::uint64_t shot, std::int32_t tab);
// The filmed tab closed: its recording ends its frames, the front end is told.
void tab_closed(std::int32_t tab);

// ------------------------------------------------------------ answer helpers

constexpr std::string_view NO_TAB = "no tab is open in this session's browser; `tolk browser open <url>` first";
// Answers longer than this are cut: an agent's context is the reader.
constexpr std::size_t CLIP_BYTES = 40000;
constexpr Viewport DEFAULT_VIEWPORT { 1440, 900 };

Result<std::int32_t> active_tab(std::string const& session_id);
Result<std::int32_t> owned(std::string const& session_id, std::int32_t tab);
std::pair<std::string, json::Json> page(std::int32_t tab);
std::string clip(std::string_view text);
std::string describe_locator(proto::Locator const& at);
Result<void> web_url(std::string_view address);
Result<std::pair<json::Json, json::Json>> key_events(std::string_view chord);
json::Json metrics(std::uint32_t width, std::uint32_t height);
json::Json capture_metrics(std::uint32_t width, std::uint32_t height);
void remember_viewport(std::string const& session_id, std::uint32_t width, std::uint32_t height);
Viewport screenshot_size(std::string const& session_id);
std::uint64_t digest(std::string_view text);
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds, std::string_view bytes);
// Session ids become file names only in the form the store mints them.
bool is_session_id(std::string_view id);
std::filesystem::path browser_dir();
std::filesystem::path recordings_dir(std::string const& name);
void emit_shooting(std::string const& session_id, bool shooting, std::uint64_t shot);
void emit_recording(std::string const& session_id, bool recording);
// Shortest decimal form that reads back the same, never with an exponent.
std::string decimal(double value);

// Writes `bytes` to `name` in the open directory `dir`, refusing a symbolic
// link as the name; permissions 0666 less the umask.
Result<void> write_nofollow_at(int dir, std::string const& name, std::string_view bytes);

} // namespace tolk::browser::automation
