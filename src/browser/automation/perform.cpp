// The 33 browser verbs: the tab each acts on, its steps and its answer.
#include "browser/automation/parts.h"

#include "base/ascii.h"
#include "base/base64.h"
#include "base/quoted.h"
#include "json/nlohmann.h"
#include "store/index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tolk::browser::automation {

namespace {

namespace fs = std::filesystem;
namespace act = proto::action;

using Clock = std::chrono::steady_clock;

// The dispatcher's pause after revealing a hidden view: a frame to draw in.
constexpr auto REVEAL_SETTLE = 80ms;
// Slow typing spreads a recorded text over about this long.
constexpr std::uint64_t TYPING_SPAN_MS = 4000;
// Caps the pause after a character, so short texts don't crawl. With 4000 ms to spread, a text of
// 57 characters or fewer gets the full 70 ms per character; longer ones get less.
constexpr std::uint64_t TYPING_MAX_DELAY_MS = 70;
// A scripted wait never sleeps longer.
constexpr std::uint64_t WAIT_MAX_MS = 60000;
// Pause between two evaluations of a wait's condition.
constexpr auto WAIT_POLL = 250ms;
// The failure text in wait spells this limit out as "20s", so the two must change together.
constexpr auto WAIT_LIMIT = 20s;
// The session id's first bytes name a screenshot without a path.
constexpr std::size_t SHOT_PREFIX_BYTES = 8;

// For verbs with nothing to report but success: a sentence as output and a fixed {"ok": true} as
// data.
Answer ok(std::string output) { return { std::move(output), json::Json(nlohmann::json { { "ok", true } }) }; }

// Output and data both come from one call to page, so they describe the same moment of the tab.
Answer page_answer(std::int32_t tab)
{
    auto [line, data] = page(tab);
    return { std::move(line), std::move(data) };
}

// Strings are shown bare and clipped, other values as JSON: the string a prints as a, the number 3
// as 3. The data keeps the value unclipped.
Answer value_answer(json::Json value)
{
    nlohmann::json const& v = value.get();
    std::string text = v.is_null() ? "null" : v.is_string() ? clip(v.get<std::string>()) : value.dump();
    return { std::move(text), json::Json(nlohmann::json { { "value", v } }) };
}

std::string size_text(Viewport v) { return std::to_string(v.width) + "\u00d7" + std::to_string(v.height); }

// A system clock set before 1970 gives 0 here; a plain cast would turn the negative count into a
// huge unsigned number.
std::uint64_t epoch_ms()
{
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : std::uint64_t(ms);
}

// Lists the session's tabs as they are now, so that a tab opened afterwards can be told from the
// older ones.
std::vector<std::int32_t> known_ids(std::string const& session_id)
{
    std::vector<std::int32_t> ids;
    for (auto const& row : host().tabs_of(session_id))
        ids.push_back(row.id);
    return ids;
}

// Takes the errno by value, so callers must read it right after the failed call, before another
// call can change it.
Fail os_text(int err) { return Fail(Fail::os(err).text()); }

// ------------------------------------------------------------ navigation and tabs

rt::Task<Result<Answer>> open_in_new_tab(std::string session_id, std::string url)
{
    // Must come before browser_open: taken later, the list could already hold the new tab and
    // new_tab would have nothing to tell it by.
    auto known = known_ids(session_id);
    auto opened = co_await host().browser_open(session_id, url, true);
    if (!opened)
        co_return std::move(opened).error();
    auto tab = co_await new_tab(session_id, std::move(known));
    if (!tab)
        co_return std::move(tab).error();
    auto loaded = co_await wait_loaded(*tab);
    if (!loaded)
        co_return std::move(loaded).error();
    Answer answer = page_answer(*tab);
    // The id leads the line, as in "7 " followed by the page's line, and is also put into the
    // data, where open reads it back.
    answer.output = std::to_string(*tab) + " " + answer.output;
    answer.data.get()["id"] = *tab;
    co_return answer;
}

// A page the engine could not load (a closed port, a name that does not
// resolve) is the open's failure, in the engine's words, not its page.
Result<Answer> opened_page(std::int32_t tab)
{
    // A tab with no state, or a state without an error, falls through to the ordinary page answer.
    if (auto state = host().tab_state(tab); state && state->error)
        return Fail(*state->error);
    return page_answer(tab);
}

// Loads into the session's active tab if there is one and makes a tab otherwise. The address is
// checked first, so a refused one changes no tab.
rt::Task<Result<Answer>> open(std::string session_id, act::Open a)
{
    auto checked = web_url(a.url);
    if (!checked)
        co_return std::move(checked).error();
    // The active id is read before the load starts; the wait and the answer then stay with that
    // tab even if another becomes active meanwhile.
    if (auto active = host().active_id(session_id)) {
        auto opened = co_await host().browser_open(session_id, a.url, false);
        if (!opened)
            co_return std::move(opened).error();
        auto loaded = co_await wait_loaded(*active);
        if (!loaded)
            co_return std::move(loaded).error();
        co_return opened_page(*active);
    }
    auto made = co_await open_in_new_tab(session_id, a.url);
    if (!made)
        co_return std::move(made).error();
    // open answers the page alone; the id belongs to tab_new's answer.
    std::int32_t id = made->data.get()["id"].get<std::int32_t>();
    // The answer is built afresh from the id instead of reusing the one made above, which drops
    // the id from it and lets a load error of the new tab become the verb's failure.
    co_return opened_page(id);
}

// Serves back, forward and reload, told apart by the word. browser_nav is given the session and
// not the tab; the tab id, resolved by perform as the active one, serves the wait and the answer.
rt::Task<Result<Answer>> navigate(std::string session_id, std::int32_t tab, std::string word)
{
    auto posted = host().browser_nav(session_id, word);
    if (!posted)
        co_return std::move(posted).error();
    auto loaded = co_await wait_loaded(tab);
    if (!loaded)
        co_return std::move(loaded).error();
    co_return page_answer(tab);
}

// Serves both close and tab_close. perform has already settled which tab is meant, so no choice is
// made here.
Result<Answer> close_tab(std::string const& session_id, std::int32_t tab)
{
    auto posted = host().browser_close(session_id, tab);
    if (!posted)
        return std::move(posted).error();
    return ok("closed tab " + std::to_string(tab));
}

// Writes one row per tab: "3 * " and the page line for the active tab 3, "4   " and the page line
// for an inactive tab 4. The two markers have equal width, so pages line up when ids have the same
// number of digits.
Answer tabs(std::string const& session_id)
{
    auto rows = host().tabs_of(session_id);
    if (rows.empty())
        return { "no tabs", json::Json::array() };
    std::string output;
    nlohmann::json data = nlohmann::json::array();
    for (auto const& row : rows) {
        // The newline goes before each row but the first, which leaves none at the end.
        if (!output.empty())
            output += "\n";
        output += std::to_string(row.id) + " " + (row.active ? "* " : "  ") + page(row.id).first;
        data.push_back({ { "active", row.active }, { "id", row.id }, { "title", row.title }, { "url", row.url } });
    }
    return { std::move(output), json::Json(std::move(data)) };
}

// ------------------------------------------------------------ element actions

rt::Task<Result<Answer>> insert_text(std::int32_t tab, proto::Locator at, std::string text, bool clear)
{
    // Described now because the locator is moved into took_text further down, before the answer is
    // put together.
    std::string d = describe_locator(at);
    // The insertion below is the same for type and fill, so clearing the old content is left to
    // focus, which learns of it through the entry kind.
    auto focused = co_await focus(tab, at, clear ? Entry::Fill : Entry::Type);
    if (!focused)
        co_return std::move(focused).error();
    if (parked(tab)) {
        // A filmed tab types visibly: one character at a time.
        std::vector<std::string> characters;
        // Splits the text at UTF-8 character boundaries. Bytes of the form 10xxxxxx continue a
        // character: "é" is C3 A9, and A9 & C0 is 80, so both bytes go out together. Starting n at
        // 1 makes the loop advance even on a stray continuation byte. A character sent in halves
        // would not be valid text in the JSON.
        for (std::size_t i = 0; i < text.size();) {
            std::size_t n = 1;
            while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80)
                ++n;
            characters.push_back(text.substr(i, n));
            i += n;
        }
        // At least 1, because an empty text has no characters and the next line divides by this
        // count.
        std::uint64_t count = std::max<std::uint64_t>(characters.size(), 1);
        // 20 characters would get 200 ms each and are held to 70; 200 characters get 20 ms; above
        // 4000 characters the integer division gives 0 and the sleeps add no pause.
        auto delay = std::chrono::milliseconds(std::min(TYPING_SPAN_MS / count, TYPING_MAX_DELAY_MS));
        for (auto& c : characters) {
            json::Json params(nlohmann::json { { "text", c } }); // not in the co_await: see grab
            auto sent = co_await cdp(tab, "Input.insertText", std::move(params));
            if (!sent)
                co_return std::move(sent).error();
            co_await rt::sleep(delay);
        }
    } else {
        json::Json params(nlohmann::json { { "text", text } });
        auto sent = co_await cdp(tab, "Input.insertText", std::move(params));
        if (!sent)
            co_return std::move(sent).error();
    }
    // Sending the text without an error doesn't prove the element took it, so took_text decides,
    // using what focus returned. An empty text, as in a fill that just clears, leaves nothing to
    // look for.
    if (!text.empty()) {
        auto took = co_await took_text(tab, std::move(at), std::move(*focused));
        if (!took)
            co_return std::move(took).error();
    }
    co_return ok((clear ? "filled " : "typed into ") + d);
}

// Builds both events before sending the first, so a key that key_events refuses never leaves a key
// held down. The load wait follows because a key such as Enter can submit a form and navigate.
rt::Task<Result<Answer>> press(std::int32_t tab, std::string key)
{
    auto events = key_events(key);
    if (!events)
        co_return std::move(events).error();
    auto down = co_await cdp(tab, "Input.dispatchKeyEvent", events->first);
    if (!down)
        co_return std::move(down).error();
    auto up = co_await cdp(tab, "Input.dispatchKeyEvent", events->second);
    if (!up)
        co_return std::move(up).error();
    auto loaded = co_await wait_loaded(tab);
    if (!loaded)
        co_return std::move(loaded).error();
    co_return ok("pressed " + key);
}

// Picks the option inside the page and reports back through a small object, so that a missing
// option can be told from a failed script.
rt::Task<Result<Answer>> select(std::int32_t tab, act::Select a)
{
    std::string d = describe_locator(a.at);
    // The wanted text enters the script as a JSON literal, so quotes and line breaks in it stay
    // data. The first option whose value equals it, or whose trimmed label does, wins. An element
    // without options counts as having no match. The input and change events are sent by hand
    // because setting el.value from script fires neither, and the page's listeners would miss the
    // choice.
    std::string body = "const want = " + json::Json(nlohmann::json(a.value)).dump()
        + "; const opt = [...el.options || []].find(o => o.value === want || o.label.trim() === want); "
          "if (!opt) return { found: false }; el.value = opt.value; "
          "el.dispatchEvent(new Event('input', { bubbles: true })); "
          "el.dispatchEvent(new Event('change', { bubbles: true })); return { found: true, value: opt.value };";
    auto r = co_await with_element(tab, a.at, std::move(body));
    if (!r)
        co_return std::move(r).error();
    nlohmann::json const& v = r->get();
    // The key is looked up with contains first: indexing a const JSON object by a missing key is
    // undefined in this library.
    if (v.is_object() && v.contains("found") && v["found"] == true)
        co_return ok("selected " + a.value + " in " + d);
    co_return Fail(d + " has no option " + quoted_literal(a.value));
}

// Turns the direction into signed offsets. Page coordinates grow to the right and downwards, so up
// and left are negative: "up" by 300 becomes scrollBy(0, -300). The words are matched exactly,
// lower case included.
rt::Task<Result<Answer>> scroll(std::int32_t tab, act::Scroll a)
{
    double dx = 0, dy = 0;
    if (a.direction == "down")
        dy = a.amount;
    else if (a.direction == "up")
        dy = -a.amount;
    else if (a.direction == "right")
        dx = a.amount;
    else if (a.direction == "left")
        dx = -a.amount;
    else
        co_return Fail("scroll up, down, left or right \u2014 not " + a.direction);
    // The script's own result is tested for failure alone; the answer repeats the amount asked
    // for, which at the end of a page can be more than the page moved.
    auto done = co_await eval(tab, "window.scrollBy(" + decimal(dx) + ", " + decimal(dy) + "); window.scrollY");
    if (!done)
        co_return std::move(done).error();
    co_return ok("scrolled " + a.direction + " " + decimal(a.amount));
}

// ------------------------------------------------------------ reading, waiting, evaluation

rt::Task<Result<Answer>> snapshot(std::int32_t tab, act::Snapshot a)
{
    // The selector key is present even when none was given, as null, so the page script receives
    // the same three keys whichever options are used.
    nlohmann::json options { { "compact", a.compact }, { "interactive", a.interactive }, { "selector", nullptr } };
    if (a.selector)
        options["selector"] = *a.selector;
    auto value = co_await eval(tab, page_script("return __snapshot(" + json::Json(std::move(options)).dump() + ");"));
    if (!value)
        co_return std::move(value).error();
    // A result that is not a string becomes an empty outline instead of an exception from the JSON
    // library. The clipped text is what goes into both the output and the data.
    std::string outline = clip(value->get().is_string() ? value->get().get<std::string>() : std::string());
    // Built before the return, which moves the outline away.
    json::Json data(nlohmann::json { { "snapshot", outline } });
    co_return Answer { std::move(outline), std::move(data) };
}

// Works in three stages: queries about one element become a script body for with_element, count
// asks the finder directly, and title and url come from the tab's page data without running a
// script.
rt::Task<Result<Answer>> get(std::int32_t tab, act::Get a)
{
    // Without a locator the query is about the root element, so a plain text query reads the whole
    // document.
    proto::Locator at = a.at ? std::move(*a.at) : proto::Locator(proto::locator::Target { "html" });
    // Yields the script body for a query about one element and nullopt for the others, which the
    // code after it handles. The generic lambda compiles one branch per query type; a new type
    // without its own branch lands in nullopt.
    std::optional<std::string> body = std::visit([](auto const& what) -> std::optional<std::string> {
        using W = std::decay_t<decltype(what)>;
        if constexpr (std::is_same_v<W, proto::get::Text>)
            return "return el.innerText ?? el.textContent ?? '';";
        else if constexpr (std::is_same_v<W, proto::get::Html>)
            return "return el.outerHTML;";
        else if constexpr (std::is_same_v<W, proto::get::Value>)
            return "return el.value ?? null;";
        else if constexpr (std::is_same_v<W, proto::get::Attr>)
            return "return el.getAttribute(" + json::Json(nlohmann::json(what.name)).dump() + ");";
        else if constexpr (std::is_same_v<W, proto::get::Box>)
            return "const r = el.getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height };";
        else
            return std::nullopt;
    }, a.query);
    if (body) {
        auto v = co_await with_element(tab, std::move(at), std::move(*body));
        if (!v)
            co_return std::move(v).error();
        co_return value_answer(std::move(*v));
    }
    // Count goes around with_element, which reports a failure when nothing matches; here no match
    // is a proper answer, 0.
    if (std::holds_alternative<proto::get::Count>(a.query)) {
        auto v = co_await eval(tab, page_script("return __find(" + proto::locator_text(at) + ").length;"));
        if (!v)
            co_return std::move(v).error();
        co_return value_answer(std::move(*v));
    }
    json::Json data = page(tab).second;
    // Whatever is not title is answered as url at this point, so a further query about the page
    // needs its own test here.
    char const* member = std::holds_alternative<proto::get::Title>(a.query) ? "title" : "url";
    nlohmann::json const& d = data.get();
    // A member absent from the page data is answered as null rather than as a failure.
    co_return value_answer(json::Json(d.contains(member) ? d[member] : nlohmann::json()));
}

// Answers a yes or no about one element. A locator that matches nothing gives false, not a
// failure, so a script can ask about an element that may not exist yet.
rt::Task<Result<Answer>> is(std::int32_t tab, act::Is a)
{
    // Enabled looks past the element's own disabled state: aria-disabled="true" or an inert
    // ancestor also makes it false. Checked accepts the native property or aria-checked="true",
    // which covers custom widgets.
    char const* body = a.what == proto::Is::Visible ? "return __visible(el);"
        : a.what == proto::Is::Enabled              ? "return !el.matches(':disabled') && el.getAttribute('aria-disabled') !== 'true' "
                                                      "&& !el.closest('[inert]');"
                                                    : "return !!el.checked || el.getAttribute('aria-checked') === 'true';";
    // The failure is not returned at once, because one kind of it is an answer here.
    auto v = co_await with_element(tab, std::move(a.at), body);
    // Stays false when nothing matches. That case is recognised by the opening words of the error
    // text, so rewording the message where it is made would turn these answers into failures.
    bool b = false;
    if (v)
        b = v->get().is_boolean() && v->get().get<bool>();
    else if (!v.error().text().starts_with("nothing matches"))
        co_return std::move(v).error();
    co_return Answer { b ? "true" : "false", json::Json(nlohmann::json { { "value", b } }) };
}

// The first option present decides, in the order ms, load, selector, url, text; the rest are
// ignored. With ms and a selector both set, it just sleeps.
rt::Task<Result<Answer>> wait(std::int32_t tab, act::Wait a)
{
    if (a.ms) {
        // The answer states the capped time: a request for 90000 sleeps for 60000 and says "waited
        // 60000ms".
        std::uint64_t ms = std::min(*a.ms, WAIT_MAX_MS);
        co_await rt::sleep(std::chrono::milliseconds(ms));
        co_return ok("waited " + std::to_string(ms) + "ms");
    }
    if (a.load) {
        // Other load states are refused by name instead of being quietly treated as a plain load.
        if (*a.load != "load")
            co_return Fail("wait --load takes `load`; nothing here measures " + *a.load);
        auto loaded = co_await wait_loaded(tab);
        if (!loaded)
            co_return std::move(loaded).error();
        co_return ok("loaded: " + page(tab).first);
    }
    // The three remaining kinds share one polling loop: each supplies a script that yields true or
    // false, and the words the answer will use.
    std::string condition, what;
    if (a.selector) {
        what = *a.selector;
        condition = page_script("return __find(" + proto::locator_text(proto::locator::Target { what }) + ").length > 0;");
    } else if (a.url) {
        what = *a.url;
        // A substring test on the full address, so "/cart" is met by a longer URL that contains
        // it. The JSON literal keeps quotes in the text from ending the script's string.
        condition = "location.href.includes(" + json::Json(nlohmann::json(what)).dump() + ")";
    } else if (a.text) {
        what = *a.text;
        // The optional chaining covers a document that has no body yet, which reads as empty text
        // and so as not there.
        condition = "(document.body?.innerText || '').includes(" + json::Json(nlohmann::json(what)).dump() + ")";
    } else {
        co_return Fail("wait for what? a selector, --url, --text, --load or a number of ms");
    }
    // Measured on the steady clock, so a change of the system time can neither cut the wait short
    // nor stretch it.
    auto start = Clock::now();
    for (;;) {
        // Tested before an evaluation and not after, so the condition is evaluated at least once
        // and a slow last evaluation can still succeed past the limit. With instant evaluations
        // there are at most about 80 tries: 20 s in steps of 250 ms.
        if (Clock::now() - start >= WAIT_LIMIT)
            co_return Fail(what + " did not appear within 20s");
        // A failed evaluation counts as not yet: the page may be between documents.
        auto v = co_await eval(tab, condition);
        // Compares with the boolean true, so a truthy value such as 1 or a non-empty string
        // doesn't end the wait.
        if (v && v->get() == true)
            co_return ok(what + " is there");
        co_await rt::sleep(WAIT_POLL);
    }
}

// Unlike value_answer, it neither clips strings nor prints objects on one line; the caller's
// script decides how much comes back.
rt::Task<Result<Answer>> evaluate(std::int32_t tab, act::Eval a)
{
    auto v = co_await eval(tab, std::move(a.js));
    if (!v)
        co_return std::move(v).error();
    nlohmann::json const& j = v->get();
    // JSON has no undefined, so a null result is printed with that word, while the data carries
    // null.
    std::string text = j.is_null() ? "undefined" : j.is_string() ? j.get<std::string>() : v->dump_pretty();
    json::Json data(nlohmann::json { { "value", j } });
    co_return Answer { std::move(text), std::move(data) };
}

// Serves both console and errors. The text and the data are filled in the same pass, so they hold
// the same entries in the same order.
Answer console_lines(std::int32_t tab, bool errors_only)
{
    std::string output;
    nlohmann::json data = nlohmann::json::array();
    for (auto const& [is_error, text] : host().console_of(tab)) {
        if (errors_only && !is_error)
            continue;
        if (!output.empty())
            output += "\n";
        output += (is_error ? "[error] " : "[log] ") + text;
        data.push_back({ { "level", is_error ? "error" : "log" }, { "text", text } });
    }
    // Judged after the filter: a console that holds plain log lines and no errors answers "no
    // errors" when errors were asked for.
    if (data.empty())
        return { errors_only ? "no errors" : "nothing logged", json::Json::array() };
    return { std::move(output), json::Json(std::move(data)) };
}

// ------------------------------------------------------------ capture, viewport, device, recording

struct Device {
    // A view, not a copy: it must point at text that lives as long as the program, as the literals
    // in the table do.
    std::string_view name;
    std::uint32_t width;
    std::uint32_t height;
};

// The order here is the order in which a failed lookup lists the names. Entries are compared
// without regard to case, so two names differing in case alone would hide the later one.
constexpr Device DEVICES[] = {
    { "iPhone SE", 375, 667 }, { "iPhone 15", 393, 852 }, { "Pixel 8", 412, 915 }, { "iPad Mini", 768, 1024 },
    { "iPad Air", 820, 1180 }, { "Laptop", 1280, 800 }, { "Desktop", 1440, 900 }, { "MacBook Pro 14", 1512, 982 },
    { "MacBook Pro 16", 1728, 1117 }, { "1080p", 1920, 1080 }, { "4K", 3840, 2160 },
};

// Matches the whole name, ignoring ASCII case: "iphone se" finds iPhone SE and answers with the
// table's spelling and 375×667. Part of a name, such as "iphone", finds nothing.
Result<Answer> set_device(std::string const& session_id, std::string const& name)
{
    std::string lower = ascii_lower(name);
    for (auto const& device : DEVICES)
        if (ascii_lower(device.name) == lower) {
            // The size is stored under the session; no command goes to a tab from here.
            remember_viewport(session_id, device.width, device.height);
            return ok(std::string(device.name) + " " + size_text({ device.width, device.height }));
        }
    std::string names;
    for (auto const& device : DEVICES)
        names += (names.empty() ? "" : ", ") + std::string(device.name);
    return Fail("no device " + quoted_literal(name) + "; one of " + names);
}

// An open directory and a file name in it, with the path the answer shows.
struct ShotTarget {
    // -1 means no directory is held. The destructor closes what is open, so a copy would close the
    // same descriptor twice; the functions that fill a target therefore take it by reference.
    int dir = -1;
    std::string name;
    std::string path;
    ~ShotTarget()
    {
        if (dir >= 0)
            ::close(dir);
    }
};

// Compares whole path components, not characters: /work/app2 does not lie under /work/app, though
// its text starts the same. A path counts as being under itself. Links and ".." are not resolved
// here, so callers pass canonical paths.
bool starts_with_path(fs::path const& path, fs::path const& prefix)
{
    auto p = path.begin();
    for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p)
        if (p == path.end() || *p != *q)
            return false;
    return true;
}

// Prepares the default place for a screenshot, creating the directory if needed. On a failure
// after the open, the target's destructor still closes the descriptor.
Result<void> shots_target(std::string const& session_id, ShotTarget& out)
{
    // Comes first because part of the id becomes a file name; text with slashes in it must not get
    // that far.
    if (!is_session_id(session_id))
        return Fail(quoted_literal(session_id) + " is not a session id");
    fs::path dir = browser_dir() / "shots";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return os_text(ec.value());
    out.dir = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (out.dir < 0)
        return os_text(errno);
    // An id starting with 0123abcd, at 1700000000000 ms, gives 0123abcd-1700000000000.png.
    out.name = session_id.substr(0, SHOT_PREFIX_BYTES) + "-" + std::to_string(epoch_ms()) + ".png";
    out.path = (dir / out.name).string();
    return {};
}

// Resolves a path the caller chose and leaves in the target an open directory under the session's
// checkout. The target lives in the awaiting caller's frame, so that caller has to stay suspended
// here until this finishes.
rt::Task<Result<void>> given_target(std::string session_id, std::string given, ShotTarget& out)
{
    auto item = co_await store::get_session_index_item(session_id);
    // Two ways to have no checkout: the lookup failed, or it worked and found no such session.
    // Both get the same answer.
    if (!item || !*item)
        co_return Fail("this session has no checkout to write under");
    std::string cwd = (*item)->cwd;
    std::error_code ec;
    // Links are resolved in the checkout as well as in the target's directory; otherwise a
    // checkout reached through a link would never match as a prefix.
    fs::path checkout = fs::canonical(cwd, ec);
    if (ec)
        co_return Fail(cwd + ": " + Fail::os(ec.value()).text());
    // A relative path counts from the checkout, not from this process's working directory.
    fs::path p = fs::path(given).is_absolute() ? fs::path(given) : checkout / given;
    // A path such as "shots/" has an empty file name and is refused, as are "." and "..", which
    // name directories.
    fs::path file = p.filename();
    if (file.empty() || file == "." || file == "..")
        co_return Fail("the path names no file");
    fs::path parent = p.parent_path();
    if (parent.empty())
        co_return Fail("the path names no directory");
    // canonical demands that the directory exists, so missing directories are an error and are not
    // created. It also folds "..": "a/../../x.png" is judged by where it really leads.
    fs::path dir = fs::canonical(parent, ec);
    if (ec)
        co_return Fail(parent.string() + ": " + Fail::os(ec.value()).text());
    std::string outside = "screenshots go under the session's checkout (" + checkout.string() + "); with no path, under ~/.tolk/browser/shots";
    if (!starts_with_path(dir, checkout))
        co_return Fail(outside);
    // O_NOFOLLOW covers the last component of the path alone; the check on the opened descriptor
    // that follows covers the ones before it.
    out.dir = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (out.dir < 0)
        co_return Fail(dir.string() + ": " + Fail::os(errno).text());
    // The directory checked is the one opened: a link swapped in after the
    // check would show here as another path.
    std::error_code link_ec;
    fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(out.dir), link_ec);
    if (link_ec || !starts_with_path(opened, checkout))
        co_return Fail(outside);
    fs::path r = dir / file;
    // A missing file makes fstatat fail, which is the usual case and passes, and an existing
    // ordinary file passes too. AT_SYMLINK_NOFOLLOW is needed to see the link itself and not what
    // it points to.
    struct stat st {};
    if (::fstatat(out.dir, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        co_return Fail(r.string() + " is a symlink");
    out.name = file.string();
    out.path = r.string();
    co_return Result<void> {};
}

// Resizes the page, waits for it to settle and returns the PNG's bytes. It leaves the size
// override in place on success and on failure alike, so the caller must undo it either way.
rt::Task<Result<std::string>> capture(std::int32_t tab, Viewport size, bool full)
{
    auto metrics_set = co_await cdp(tab, "Emulation.setDeviceMetricsOverride", capture_metrics(size.width, size.height));
    if (!metrics_set)
        co_return std::move(metrics_set).error();
    // The page needs time to lay out and draw at the new size; without it the image could show the
    // old layout.
    co_await rt::sleep(SETTLE);
    nlohmann::json params { { "format", "png" } };
    if (full) {
        // The size is measured after the override and the pause, since the width decides how tall
        // the page becomes. A document 1280 wide and 5000 high gives a clip of 1280 by 5000 from
        // the top left corner.
        auto page_size = co_await eval(tab, "({ w: document.documentElement.scrollWidth, h: document.documentElement.scrollHeight })");
        if (!page_size)
            co_return std::move(page_size).error();
        nlohmann::json const& s = page_size->get();
        // A missing member becomes null in the request instead of an undefined lookup on a const
        // object.
        auto member = [&](char const* k) { return s.is_object() && s.contains(k) ? s[k] : nlohmann::json(); };
        params["captureBeyondViewport"] = true;
        params["clip"] = { { "height", member("h") }, { "scale", 1 }, { "width", member("w") }, { "x", 0 }, { "y", 0 } };
    }
    auto shot = co_await cdp(tab, "Page.captureScreenshot", json::Json(std::move(params)));
    if (!shot)
        co_return std::move(shot).error();
    nlohmann::json const& a = shot->get();
    if (!(a.is_object() && a.contains("data") && a["data"].is_string()))
        co_return Fail("no image came back");
    auto bytes = base64_decode(a["data"].get<std::string>());
    if (!bytes)
        co_return Fail("bad image data: not standard padded Base64");
    co_return std::move(*bytes);
}

// Takes the picture under the capture lock, puts the tab's size back, and then finds a place for
// the file and writes it. Because the path is resolved last, a refused path is reported only after
// the picture was taken.
rt::Task<Result<Answer>> screenshot(std::string session_id, std::int32_t tab, act::Screenshot a)
{
    Viewport size = screenshot_size(session_id);
    // record_start and record_stop take the same lock, so neither can change the recording or the
    // tab's size while this capture has them altered.
    auto guard = co_await capturing().lock();
    auto r = recording_of(session_id);
    std::optional<std::uint64_t> shot;
    // A running recording already holds a shot number from its own start, so a new one is taken
    // just when nothing is recording.
    if (!r)
        shot = co_await shutter(session_id);
    // Just the filmed tab matters: a capture of another tab leaves the film running.
    bool paused = r && r->first == tab;
    if (paused)
        set_paused(session_id, true);
    // The result is kept, not returned on failure, so that the size, the pause and the shooting
    // signal below are put back in either case.
    auto image = co_await capture(tab, size, a.full);
    // A filmed tab returns to the recording's size, since clearing the override would change the
    // size in mid-film; another tab loses the override. The film resumes after the settling pause,
    // so the frames of the resize stay out of it.
    if (paused) {
        (void)co_await cdp(tab, "Emulation.setDeviceMetricsOverride", metrics(r->second.width, r->second.height));
        co_await rt::sleep(SETTLE);
        set_paused(session_id, false);
    } else {
        (void)co_await cdp(tab, "Emulation.clearDeviceMetricsOverride", json::Json::object());
    }
    if (shot) {
        co_await rt::sleep(SETTLE);
        emit_shooting(session_id, false, *shot);
    }
    // Released before the path is resolved and the file written, so that slow storage doesn't hold
    // up the next capture.
    guard.unlock();
    if (!image)
        co_return std::move(image).error();
    ShotTarget target;
    if (!a.path) {
        auto made = shots_target(session_id, target);
        if (!made)
            co_return std::move(made).error();
    } else {
        auto resolved = co_await given_target(session_id, *a.path, target);
        if (!resolved)
            co_return std::move(resolved).error();
    }
    // Writes by name relative to the directory already opened, so the path is not walked a second
    // time after the checks.
    auto written = write_nofollow_at(target.dir, target.name, *image);
    if (!written)
        co_return Fail("could not write " + target.path + ": " + written.error().text());
    co_return Answer { target.path, json::Json(nlohmann::json { { "path", target.path } }) };
}

// The discard runs on its own thread, so the calling coroutine doesn't wait for it. The thread
// owns a reference to the movie and keeps it alive until the discard is done.
void discard_on_thread(std::shared_ptr<Movie> recorder)
{
    std::thread([recorder = std::move(recorder)] { recorder->discard(); }).detach();
}

// Registers the recording, prepares the tab and takes a first frame before reporting success, so a
// tab that can't be filmed fails here and not at stop. The capture lock is held throughout, so a
// stop or a screenshot can't meet a half-started recording.
rt::Task<Result<Answer>> record_start(std::string session_id, std::int32_t tab)
{
    Viewport size = screenshot_size(session_id);
    auto guard = co_await capturing().lock();
    if (recording_of(session_id))
        co_return Fail("already recording; `tolk browser record stop` first");
    // The id becomes part of the directory the movie is written to, so it is checked before a path
    // is built from it.
    if (!is_session_id(session_id))
        co_return Fail(quoted_literal(session_id) + " is not a session id");
    auto movie = start_movie(recordings_dir(session_id), std::to_string(epoch_ms()));
    if (!movie)
        co_return Fail(movie.error().text());
    std::uint64_t shot = co_await shutter(session_id);
    {
        // The lock lives in its own block so that it is released before the next co_await; a mutex
        // held across a suspension could block other threads or be released on a different one.
        std::lock_guard lock(recording_mutex());
        recordings()[session_id] = Recording {
            .recorder = std::shared_ptr<Movie>(std::move(*movie)), .viewport = size, .shot = shot, .tab = tab,
        };
    }
    emit_recording(session_id, true);
    // From here on the recording is registered and announced, so a failure is noted instead of
    // returned. Later steps are skipped and the one cleanup below undoes the start.
    std::optional<Fail> failed;
    // The filmed tab keeps rendering wherever the layout puts it.
    if (auto laid = host().on_main([] { host().apply_layout(); }); !laid)
        failed = std::move(laid).error();
    if (!failed) {
        auto set = co_await cdp(tab, "Emulation.setDeviceMetricsOverride", metrics(size.width, size.height));
        if (!set)
            failed = std::move(set).error();
    }
    std::string first;
    if (!failed) {
        co_await rt::sleep(SETTLE);
        auto frame = co_await grab(tab);
        if (frame)
            first = std::move(*frame);
        else
            failed = std::move(frame).error();
    }
    if (failed) {
        // take_recording may come back empty if the entry is already gone; whoever took it then
        // deals with the movie. end_recording runs in both cases.
        if (auto dropped = take_recording(session_id))
            discard_on_thread(std::move(dropped->recorder));
        co_await end_recording(session_id, shot, tab);
        co_return Fail("could not start recording: " + failed->text());
    }
    // Computed before the frame is moved into the recorder, and handed to film as the digest of
    // the frame already delivered.
    std::uint64_t d = digest(first);
    {
        std::lock_guard lock(recording_mutex());
        // Looked up again because the lock was given up during the waits above, and the entry may
        // have been removed since.
        auto found = recordings().find(session_id);
        if (found != recordings().end())
            found->second.recorder->frame(std::move(first), Clock::now());
    }
    film(session_id, tab, shot, d);
    co_return ok("recording at " + size_text(size) + "; `tolk browser record stop` when done");
}

// Takes the recording out of the shared table, ends the filming, and then finishes the file with
// the capture lock already released.
rt::Task<Result<Answer>> record_stop(std::string session_id, act::RecordStop a)
{
    auto guard = co_await capturing().lock();
    auto r = recording_of(session_id);
    if (!r)
        co_return Fail("nothing is recording; `tolk browser record start` first");
    // Looking and taking are separate steps on the table, so the entry can vanish between them;
    // that gets its own message.
    auto taken = take_recording(session_id);
    if (!taken)
        co_return Fail("the recording was dropped");
    co_await end_recording(session_id, taken->shot, r->first);
    // Finishing a movie can take long. The recording is out of the table by now, so screenshots
    // and a new recording may go ahead meanwhile.
    guard.unlock();
    // Plain pointers are enough for the worker: the movie and the name both live in this
    // coroutine's frame, which stays suspended until the blocking call is over.
    Movie* recorder = taken->recorder.get();
    std::optional<std::string>* name = &a.name;
    // Result needs a value before the try; this one stands only until the call's outcome or a
    // caught exception replaces it.
    Result<FinishedMovie> finished = Fail("the movie writer did not run");
    try {
        finished = co_await rt::run_blocking([recorder, name] { return recorder->finish(*name); });
    } catch (std::exception const& e) {
        finished = Fail(e.what());
    }
    if (!finished)
        co_return Fail(finished.error().text());
    std::string path = finished->path.string();
    std::string output = path + (finished->cut_short ? " (cut short at the size limit)" : "");
    co_return Answer { std::move(output), json::Json(nlohmann::json { { "path", path }, { "truncated", finished->cut_short } }) };
}

// ------------------------------------------------------------ the verb table

enum class TabRule { None, Active, Owned, ActiveOrOwned };

// Says how perform finds the tab for a verb. Verbs not named here need an active tab. perform
// reads the id with std::get<TabSwitch> for Owned and std::get<TabClose> for ActiveOrOwned, so
// giving either rule to another verb would throw there. record_stop needs no tab because the
// recording knows its own.
TabRule rule_of(proto::BrowserAction const& action)
{
    return std::visit([](auto const& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, act::Open> || std::is_same_v<A, act::Tabs> || std::is_same_v<A, act::TabNew>
            || std::is_same_v<A, act::RecordStop>)
            return TabRule::None;
        else if constexpr (std::is_same_v<A, act::TabSwitch>)
            return TabRule::Owned;
        else if constexpr (std::is_same_v<A, act::TabClose>)
            return TabRule::ActiveOrOwned;
        else
            return TabRule::Active;
    }, action);
}

// An ordinary function, not a coroutine: it picks the verb and returns its task. The action dies
// when it returns, so whatever a verb needs is copied or moved into that verb's parameters.
rt::Task<Result<Answer>> run(std::string s, std::int32_t t, proto::BrowserAction action)
{
    // Each branch returns the verb's own coroutine, which holds its arguments.
    auto done = [](Result<Answer> r) -> rt::Task<Result<Answer>> { co_return r; };
    return std::visit([&](auto& a) -> rt::Task<Result<Answer>> {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, act::Open>)
            return open(s, std::move(a));
        else if constexpr (std::is_same_v<A, act::Back>)
            return navigate(s, t, "back");
        else if constexpr (std::is_same_v<A, act::Forward>)
            return navigate(s, t, "forward");
        else if constexpr (std::is_same_v<A, act::Reload>)
            return navigate(s, t, "reload");
        else if constexpr (std::is_same_v<A, act::Close> || std::is_same_v<A, act::TabClose>)
            return done(close_tab(s, t));
        else if constexpr (std::is_same_v<A, act::Tabs>)
            return done(tabs(s));
        else if constexpr (std::is_same_v<A, act::TabNew>) {
            // A new tab without an address goes to about:blank, which passes through the same
            // check as a given one.
            std::string url = a.url.value_or("about:blank");
            auto checked = web_url(url);
            if (!checked)
                return done(std::move(checked).error());
            return open_in_new_tab(s, std::move(url));
        } else if constexpr (std::is_same_v<A, act::TabSwitch>) {
            // Activating is not followed by a load wait; the answer shows the page as it stands.
            auto posted = host().browser_activate(s, t);
            if (!posted)
                return done(std::move(posted).error());
            return done(page_answer(t));
        } else if constexpr (std::is_same_v<A, act::Snapshot>)
            return snapshot(t, std::move(a));
        else if constexpr (std::is_same_v<A, act::Click>)
            return [](std::int32_t t, proto::Locator at) -> rt::Task<Result<Answer>> {
                // The lambdas here capture nothing and take everything as parameters. A
                // coroutine's parameters are kept in its frame, while captures would die with the
                // lambda object before the task runs.
                std::string d = describe_locator(at);
                auto clicked = co_await click(t, std::move(at), 1);
                if (!clicked)
                    co_return std::move(clicked).error();
                auto loaded = co_await wait_loaded(t); // a click may navigate
                if (!loaded)
                    co_return std::move(loaded).error();
                co_return ok("clicked " + d);
            }(t, std::move(a.at));
        else if constexpr (std::is_same_v<A, act::DblClick>)
            return [](std::int32_t t, proto::Locator at) -> rt::Task<Result<Answer>> {
                std::string d = describe_locator(at);
                auto clicked = co_await click(t, std::move(at), 2);
                if (!clicked)
                    co_return std::move(clicked).error();
                co_return ok("double-clicked " + d);
            }(t, std::move(a.at));
        else if constexpr (std::is_same_v<A, act::Focus>)
            return [](std::int32_t t, proto::Locator at) -> rt::Task<Result<Answer>> {
                std::string d = describe_locator(at);
                auto focused = co_await focus(t, std::move(at), Entry::Focus);
                if (!focused)
                    co_return std::move(focused).error();
                co_return ok("focused " + d);
            }(t, std::move(a.at));
        else if constexpr (std::is_same_v<A, act::Hover>)
            return [](std::int32_t t, proto::Locator at) -> rt::Task<Result<Answer>> {
                std::string d = describe_locator(at);
                // Hovering is a single mouse move to the element's centre, with no button event.
                auto point = co_await center(t, std::move(at));
                if (!point)
                    co_return std::move(point).error();
                auto moved = co_await mouse(t, "mouseMoved", *point, json::Json());
                if (!moved)
                    co_return std::move(moved).error();
                co_return ok("hovering " + d);
            }(t, std::move(a.at));
        else if constexpr (std::is_same_v<A, act::Type>)
            return insert_text(t, std::move(a.at), std::move(a.text), false);
        else if constexpr (std::is_same_v<A, act::Fill>)
            return insert_text(t, std::move(a.at), std::move(a.text), true);
        else if constexpr (std::is_same_v<A, act::Press>)
            return press(t, std::move(a.key));
        else if constexpr (std::is_same_v<A, act::Check> || std::is_same_v<A, act::Uncheck>)
            return [](std::int32_t t, proto::Locator at, bool want) -> rt::Task<Result<Answer>> {
                // Check and uncheck share this body; the flag passed below is true for check and
                // false for uncheck.
                std::string d = describe_locator(at);
                auto set = co_await set_checked(t, std::move(at), want);
                if (!set)
                    co_return std::move(set).error();
                co_return ok((want ? "checked " : "unchecked ") + d);
            }(t, std::move(a.at), std::is_same_v<A, act::Check>);
        else if constexpr (std::is_same_v<A, act::Select>)
            return select(t, std::move(a));
        else if constexpr (std::is_same_v<A, act::Scroll>)
            return scroll(t, std::move(a));
        else if constexpr (std::is_same_v<A, act::ScrollIntoView>)
            return [](std::int32_t t, proto::Locator at) -> rt::Task<Result<Answer>> {
                std::string d = describe_locator(at);
                // Centred rather than just brought to an edge, where a fixed header or footer
                // could cover it.
                auto done = co_await with_element(t, std::move(at), "el.scrollIntoView({ block: 'center' }); return true;");
                if (!done)
                    co_return std::move(done).error();
                co_return ok("scrolled to " + d);
            }(t, std::move(a.at));
        else if constexpr (std::is_same_v<A, act::Get>)
            return get(t, std::move(a));
        else if constexpr (std::is_same_v<A, act::Is>)
            return is(t, std::move(a));
        else if constexpr (std::is_same_v<A, act::Wait>)
            return wait(t, std::move(a));
        else if constexpr (std::is_same_v<A, act::Screenshot>)
            return screenshot(s, t, std::move(a));
        else if constexpr (std::is_same_v<A, act::Eval>)
            return evaluate(t, std::move(a));
        else if constexpr (std::is_same_v<A, act::Console>)
            return done(console_lines(t, false));
        else if constexpr (std::is_same_v<A, act::Errors>)
            return done(console_lines(t, true));
        else if constexpr (std::is_same_v<A, act::SetViewport>) {
            // As with set_device, the size is remembered for the session and no tab is resized at
            // this point.
            remember_viewport(s, a.width, a.height);
            return done(ok("viewport " + size_text({ a.width, a.height })));
        } else if constexpr (std::is_same_v<A, act::SetDevice>)
            return done(set_device(s, a.name));
        else if constexpr (std::is_same_v<A, act::RecordStart>)
            return record_start(s, t);
        else
            return record_stop(s, std::move(a));
    }, action);
}

} // namespace

// Settles which tab the verb acts on and then runs it. A tab that can't be settled is the verb's
// failure, and nothing has been done yet.
rt::Task<Result<Answer>> perform(std::string session_id, proto::BrowserAction action)
{
    // Stays 0 for the verbs under TabRule::None; run passes no tab on to those.
    std::int32_t tab = 0;
    switch (rule_of(action)) {
    case TabRule::None:
        break;
    case TabRule::Active: {
        auto t = active_tab(session_id);
        if (!t)
            co_return std::move(t).error();
        tab = *t;
        break;
    }
    case TabRule::Owned: {
        auto t = owned(session_id, std::get<act::TabSwitch>(action).id);
        if (!t)
            co_return std::move(t).error();
        tab = *t;
        break;
    }
    case TabRule::ActiveOrOwned: {
        // A reference into the action, so it has to be used before the action is moved into run
        // below.
        auto const& id = std::get<act::TabClose>(action).id;
        auto t = id ? owned(session_id, *id) : active_tab(session_id);
        if (!t)
            co_return std::move(t).error();
        tab = *t;
        break;
    }
    }
    co_return co_await run(std::move(session_id), tab, std::move(action));
}

// Lists verbs that work through mouse or keyboard input to the view. Others, such as select and
// scroll, act by script inside the page and don't have it revealed.
bool wants_reveal(proto::BrowserAction const& action)
{
    return std::holds_alternative<act::Click>(action) || std::holds_alternative<act::DblClick>(action)
        || std::holds_alternative<act::Hover>(action) || std::holds_alternative<act::Type>(action)
        || std::holds_alternative<act::Fill>(action) || std::holds_alternative<act::Press>(action)
        || std::holds_alternative<act::Check>(action) || std::holds_alternative<act::Uncheck>(action);
}

// Wraps perform for input verbs: reveal the active tab's view, give it a moment to draw, act, then
// restore the layout. Other verbs go straight to perform.
rt::Task<Result<Answer>> handle(std::string session_id, proto::BrowserAction action)
{
    bool input = wants_reveal(action);
    if (input) {
        // With no active tab there is nothing to reveal; perform then decides what the verb
        // answers.
        if (auto tab = host().active_id(session_id)) {
            std::int32_t id = *tab;
            // The id is captured by value, so the task on the main thread doesn't depend on this
            // frame.
            auto posted = host().on_main([id] { host().reveal(id); });
            if (!posted)
                co_return std::move(posted).error();
            co_await rt::sleep(REVEAL_SETTLE);
        }
    }
    auto answer = co_await perform(std::move(session_id), std::move(action));
    // The revealed view goes back where the front end has it, whatever the
    // step's outcome; a failure to hand this over changes no answer.
    if (input)
        (void)host().on_main([] { host().apply_layout(); });
    co_return answer;
}

} // namespace tolk::browser::automation
