// Pointer and form input the way a user gives it: the element brought into
// view, its centre checked to be reachable, real mouse events at that point.
#include "browser/automation/parts.h"

#include "json/nlohmann.h"

namespace tolk::browser::automation {

namespace {

// An inert subtree takes no pointer: the point would fall through to what
// lies under it, so say why rather than name that as covering it.
constexpr std::string_view CENTER_BODY =
    "if (!__visible(el)) return { hidden: true }; "
    "if (el.closest('[inert]')) return { inert: true }; ";
constexpr std::string_view PRESS_BODY =
    "if (el.matches(':disabled') || el.getAttribute('aria-disabled') === 'true') return { disabled: true }; ";
constexpr std::string_view REACH_BODY =
    "el.scrollIntoView({ block: 'center', inline: 'center' }); "
    "const r = el.getBoundingClientRect(); const x = r.left + r.width / 2, y = r.top + r.height / 2; "
    "const top = document.elementFromPoint(x, y); "
    "if (!top) return { hidden: true }; "
    "if (!(top === el || el.contains(top))) "
    "return { covered: top.tagName.toLowerCase() + (top.id ? '#' + top.id : '') }; "
    "return { x, y };";

// Refused before anything changes, in this order: an element that holds no
// text a user types (buttons, checkboxes, hidden inputs, elements not
// editable), one that is disabled (itself or by its fieldset), inert,
// read-only or not rendered. Then the focus must land on it, or the text
// would go to whatever has it.
constexpr std::string_view ENTRY_REFUSALS =
    "for (const e of document.querySelectorAll('[data-tolk-entry]')) e.removeAttribute('data-tolk-entry'); "
    "const tag = el.tagName.toLowerCase(), type = String(el.type || '').toLowerCase(); "
    "const NO_TEXT = ['checkbox', 'radio', 'file', 'button', 'submit', 'reset', 'image', 'color', 'range', 'hidden']; "
    "if (!(tag === 'textarea' || (tag === 'input' && !NO_TEXT.includes(type)) || el.isContentEditable)) "
    "return { noText: true }; "
    "if (el.matches(':disabled') || el.getAttribute('aria-disabled') === 'true') return { disabled: true }; "
    "if (el.closest('[inert]')) return { inert: true }; "
    "if (el.readOnly === true || el.getAttribute('aria-readonly') === 'true') return { readOnly: true }; "
    "if (!__visible(el)) return { hidden: true }; ";

// The editing host's focus counts for an editable element inside it.
constexpr std::string_view ENTRY_FOCUS =
    "const on = () => { const a = document.activeElement; "
    "return a === el || (el.isContentEditable && !!a && a.isContentEditable && a.contains(el)); }; "
    "const was = on(); el.focus(); "
    "if (!on() && el.isContentEditable) { let h = el; "
    "while (h.parentElement && h.parentElement.isContentEditable) h = h.parentElement; h.focus(); } "
    "if (!on()) return { unfocused: true }; ";

constexpr std::string_view CHECKED_BODY =
    "const type = String(el.type || '').toLowerCase(); const role = el.getAttribute('role') || ''; "
    "if (type !== 'checkbox' && type !== 'radio' && !['checkbox', 'radio', 'switch', 'menuitemcheckbox'].includes(role)) "
    "return { notCheckable: true }; "
    "return el.checked === true || el.getAttribute('aria-checked') === 'true';";

double number_at(nlohmann::json const& j, char const* key)
{
    if (j.is_object() && j.contains(key) && j[key].is_number())
        return j[key].get<double>();
    return 0;
}

} // namespace

std::string_view const RIPPLE = "((x, y) => { const d = document.createElement('div'); "
    "d.style.cssText = 'position:fixed;left:' + (x - 16) + 'px;top:' + (y - 16) + 'px;width:32px;height:32px;"
    "box-sizing:border-box;border-radius:50%;background:rgba(250,204,21,.35);border:3px solid rgba(234,179,8,.95);"
    "pointer-events:none;z-index:2147483647;transition:transform .6s ease-out,opacity .6s ease-out'; "
    "document.documentElement.appendChild(d); "
    "setTimeout(() => { d.style.transform = 'scale(2)'; d.style.opacity = '0'; }, 250); "
    "setTimeout(() => d.remove(), 900); })";

rt::Task<Result<Point>> center(std::int32_t tab, proto::Locator at, Aim aim)
{
    std::string d = describe_locator(at);
    std::string body = std::string(CENTER_BODY) + (aim == Aim::Press ? std::string(PRESS_BODY) : "") + std::string(REACH_BODY);
    auto answer = co_await with_element(tab, std::move(at), std::move(body));
    if (!answer)
        co_return std::move(answer).error();
    nlohmann::json const& a = answer->get();
    if (a.is_object() && a.contains("hidden"))
        co_return Fail(d + " is not visible");
    if (a.is_object() && a.contains("inert"))
        co_return Fail(d + " is inert");
    if (a.is_object() && a.contains("disabled"))
        co_return Fail(d + " is disabled");
    if (a.is_object() && a.contains("covered") && a["covered"].is_string())
        co_return Fail(d + " is covered by <" + a["covered"].get<std::string>() + ">");
    co_return Point { number_at(a, "x"), number_at(a, "y") };
}

rt::Task<Result<void>> mouse(std::int32_t tab, std::string type, Point at, json::Json extra)
{
    nlohmann::json params { { "type", std::move(type) }, { "x", at.x }, { "y", at.y } };
    if (extra.get().is_object())
        for (auto& [k, v] : extra.get().items())
            params[k] = v;
    auto answer = co_await cdp(tab, "Input.dispatchMouseEvent", json::Json(std::move(params)));
    if (!answer)
        co_return std::move(answer).error();
    co_return Result<void> {};
}

rt::Task<Result<void>> click(std::int32_t tab, proto::Locator at, std::uint32_t count)
{
    auto point = co_await center(tab, std::move(at), Aim::Press);
    if (!point)
        co_return std::move(point).error();
    if (parked(tab)) {
        (void)co_await eval(tab, std::string(RIPPLE) + "(" + decimal(point->x) + ", " + decimal(point->y) + ")");
        co_await rt::sleep(RIPPLE_LEAD);
    }
    auto moved = co_await mouse(tab, "mouseMoved", *point, json::Json());
    if (!moved)
        co_return moved;
    for (std::uint32_t n = 1; n <= count; ++n) {
        nlohmann::json extra { { "button", "left" }, { "clickCount", n } };
        auto pressed = co_await mouse(tab, "mousePressed", *point, json::Json(extra));
        if (!pressed)
            co_return pressed;
        auto released = co_await mouse(tab, "mouseReleased", *point, json::Json(extra));
        if (!released)
            co_return released;
    }
    co_return Result<void> {};
}

rt::Task<Result<Held>> focus(std::int32_t tab, proto::Locator at, Entry entry)
{
    std::string d = describe_locator(at);
    // WebKit selects a text field's whole value when a script focuses it for
    // the first time, so typed text would replace it: a field that was not
    // focused gets its caret at the end instead, as a user's typing keeps
    // what is there. Fields without a selection (email, number) keep WebKit's.
    // An editable element gets its caret at its end as well.
    if (entry == Entry::Focus) {
        auto answer = co_await with_element(tab, std::move(at),
            "const was = document.activeElement === el; el.focus(); "
            "if (!was && typeof el.setSelectionRange === 'function' && typeof el.value === 'string') "
            "{ try { el.setSelectionRange(el.value.length, el.value.length); } catch (e) {} } return true;");
        if (!answer)
            co_return std::move(answer).error();
        co_return Held {};
    }
    std::string fill = entry == Entry::Fill ? "true" : "false";
    std::string body = std::string(ENTRY_REFUSALS) + std::string(ENTRY_FOCUS)
        + "const rich = el.isContentEditable; const keep = rich ? el.innerHTML : String(el.value ?? ''); "
          "if (" + fill + ") { if (rich) el.textContent = ''; "
          "else { el.value = ''; el.dispatchEvent(new Event('input', { bubbles: true })); } } "
          "if (rich && (" + fill + " || !was || el !== document.activeElement)) { const r = document.createRange(); "
          "r.selectNodeContents(el); r.collapse(false); const s = getSelection(); s.removeAllRanges(); s.addRange(r); } "
          "else if (!rich && !was && typeof el.setSelectionRange === 'function') "
          "{ try { el.setSelectionRange(el.value.length, el.value.length); } catch (e) {} } "
          "el.setAttribute('data-tolk-entry', ''); "
          "return { before: rich ? el.textContent : String(el.value ?? ''), keep };";
    auto answer = co_await with_element(tab, std::move(at), std::move(body));
    if (!answer)
        co_return std::move(answer).error();
    nlohmann::json const& a = answer->get();
    constexpr std::pair<char const*, char const*> REFUSED[] = {
        { "noText", " takes no text" }, { "disabled", " is disabled" }, { "inert", " is inert" },
        { "readOnly", " is read-only" }, { "hidden", " is not visible" }, { "unfocused", " did not take the focus" },
    };
    for (auto const& [key, why] : REFUSED)
        if (a.is_object() && a.contains(key))
            co_return Fail(d + why);
    Held held;
    if (a.is_object() && a.contains("before") && a["before"].is_string())
        held.before = a["before"].get<std::string>();
    if (a.is_object() && a.contains("keep") && a["keep"].is_string())
        held.keep = a["keep"].get<std::string>();
    co_return held;
}

rt::Task<Result<void>> took_text(std::int32_t tab, proto::Locator at, Held held)
{
    // The mark finds the field even where the text changed what the locator
    // matches; a field the page replaced in answer to the input took it.
    std::string statements = "const el = document.querySelector('[data-tolk-entry]') || __find("
        + proto::locator_text(at) + ")[0]; if (!el) return { taken: true }; el.removeAttribute('data-tolk-entry'); "
          "const rich = el.isContentEditable; const now = rich ? el.textContent : String(el.value ?? ''); "
          "if (now !== '' && now !== " + json::Json(nlohmann::json(held.before)).dump() + ") return { taken: true }; "
          "const keep = " + json::Json(nlohmann::json(held.keep)).dump() + "; "
          "if (rich) el.innerHTML = keep; else el.value = keep; "
          "el.dispatchEvent(new Event('input', { bubbles: true })); return { untaken: true };";
    auto answer = co_await eval(tab, page_script(statements));
    if (!answer)
        co_return std::move(answer).error();
    nlohmann::json const& a = answer->get();
    if (a.is_object() && a.contains("untaken"))
        co_return Fail(describe_locator(at) + " did not take the text");
    co_return Result<void> {};
}

rt::Task<Result<bool>> checked(std::int32_t tab, proto::Locator at)
{
    std::string d = describe_locator(at);
    auto answer = co_await with_element(tab, std::move(at), std::string(CHECKED_BODY));
    if (!answer)
        co_return std::move(answer).error();
    nlohmann::json const& a = answer->get();
    if (a.is_object() && a.contains("notCheckable"))
        co_return Fail(d + " is not a checkbox");
    co_return a.is_boolean() && a.get<bool>();
}

rt::Task<Result<void>> set_checked(std::int32_t tab, proto::Locator at, bool want)
{
    auto before = co_await checked(tab, at);
    if (!before)
        co_return std::move(before).error();
    if (*before == want)
        co_return Result<void> {};
    auto clicked = co_await click(tab, at, 1);
    if (!clicked)
        co_return clicked;
    auto after = co_await checked(tab, at);
    if (!after)
        co_return std::move(after).error();
    if (*after != want)
        co_return Fail(describe_locator(at) + " did not change when clicked");
    co_return Result<void> {};
}

} // namespace tolk::browser::automation
