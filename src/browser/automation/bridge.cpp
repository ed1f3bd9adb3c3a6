// The DevTools bridge: one method call on a tab, answered through the host's
// observer; scripts evaluated in the page; scripts run on a located element.
#include "browser/automation/parts.h"

#include "json/nlohmann.h"
#include "rt/channel.h"

#include <mutex>
#include <unordered_map>

namespace tolk::browser::automation {

namespace {

using Reply = Result<json::Json>;
using Waiter = std::shared_ptr<rt::Channel<Reply>>;

// One counter serves the calls of every tab, and fetch_add hands out distinct ids to concurrent
// callers without a lock.
std::atomic<std::int32_t> NEXT_ID { 1 };

// Packs the tab into the upper 32 bits and the id into the lower 32. Both pass through uint32_t
// first, since a negative id widened directly would sign-extend over the tab's half: tab 2 with id
// -1 gives 0x00000002FFFFFFFF.
std::uint64_t key_of(std::int32_t tab, std::int32_t id)
{
    return (std::uint64_t(std::uint32_t(tab)) << 32) | std::uint32_t(id);
}

// Guards the map behind pending(). It is held for single map operations, not across a co_await or
// a send to a waiter.
std::mutex PENDING_MUTEX;
std::unordered_map<std::uint64_t, Waiter>& pending()
{
    // Allocated once and not freed, so an answer that arrives while the process exits still finds
    // a live map and not one already destroyed.
    static auto* map = new std::unordered_map<std::uint64_t, Waiter>();
    return *map;
}

// Finds and erases under one lock, so a waiter goes to exactly one taker: the answer or the
// timeout, whichever comes first. The other gets null, as does a pair that was never registered.
Waiter take_pending(std::int32_t tab, std::int32_t id)
{
    std::lock_guard lock(PENDING_MUTEX);
    auto found = pending().find(key_of(tab, id));
    if (found == pending().end())
        return nullptr;
    Waiter waiter = std::move(found->second);
    pending().erase(found);
    return waiter;
}

// The first line of an exception text, without the carriage return of a
// CRLF line end.
std::string first_line(std::string const& text)
{
    std::string line = text.substr(0, text.find('\n'));
    // A line shorter than the text means a newline was cut off, and only then is the "\r" part of
    // a line end. "Error: x\r\n at f" gives "Error: x", while a text without a newline keeps its
    // last "\r".
    if (line.size() < text.size() && !line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

} // namespace

// Reads the next id without taking it, so a cdp call made meanwhile may use it up.
std::int32_t peek_next_id() { return NEXT_ID.load(); }

// The host's observer for answers: it matches tab and id to the waiting cdp call and wakes it with
// the JSON or a refusal. An answer with no waiter, such as one that comes after the time limit, is
// dropped.
void deliver(std::int32_t tab, std::int32_t message_id, bool success, std::string const& result)
{
    Waiter waiter = take_pending(tab, message_id);
    if (!waiter)
        return;
    nlohmann::json parsed;
    // An empty or unreadable result leaves `parsed` null. A success then still answers, with null
    // JSON, and a failure falls through to the REFUSED text.
    if (!result.empty())
        if (auto read = json::Json::parse(result))
            parsed = std::move(read->get());
    if (success) {
        waiter->try_send(json::Json(std::move(parsed)));
        return;
    }
    // A refusal's own words are preferred when the result is an object with a string "message";
    // cdp's "that tab is gone" takes this path too.
    if (parsed.is_object() && parsed.contains("message") && parsed["message"].is_string())
        waiter->try_send(Fail(parsed["message"].get<std::string>()));
    else
        waiter->try_send(Fail(std::string(REFUSED)));
}

// Sends one DevTools method to a tab and suspends until deliver() answers or DEVTOOLS_LIMIT
// passes. The order is fixed: register the waiter, post to the main thread, then wait. On a failed
// post or a timeout the call removes its own entry from the map.
rt::Task<Result<json::Json>> cdp(std::int32_t tab, std::string method, json::Json params)
{
    Host& h = host();
    // Wraps as a 32-bit counter: ids only have to differ while in flight.
    std::int32_t id = NEXT_ID.fetch_add(1);
    // Room for one message lets an answer that arrives before receive() is awaited stay in the
    // channel. Ownership is shared, so the channel lives on when either the map or this coroutine
    // lets go first.
    auto waiter = std::make_shared<rt::Channel<Reply>>(1);
    {
        // Registered before the message is posted, because the main thread may answer before this
        // coroutine gets any further, and deliver() drops an answer that has no entry.
        std::lock_guard lock(PENDING_MUTEX);
        pending()[key_of(tab, id)] = waiter;
    }
    nlohmann::json message { { "id", id }, { "method", method }, { "params", params.get() } };
    std::string text = json::Json(std::move(message)).dump();
    Host* target = &h;
    // The task holds its own copies of the tab, id and text, since this coroutine may time out and
    // end before the main thread gets to run it.
    auto posted = h.on_main([target, tab, id, text = std::move(text)]() mutable {
        // Set with each message, on the main thread where the host reads
        // it: a host installed later (the window's, a test's) has ours too.
        target->set_devtools_observer(&deliver);
        // Answers through the same route as a real refusal, so the caller hears at once that the
        // tab is gone and does not sit out the time limit.
        if (!target->tab_state(tab))
            deliver(tab, id, false, R"({"message":"that tab is gone"})");
        else
            target->send_devtools(tab, id, std::move(text));
    });
    // Nothing was posted, so no answer will ever remove the entry; it has to be taken out here.
    if (!posted) {
        take_pending(tab, id);
        co_return std::move(posted).error();
    }
    // The result has three layers: the outer is empty when time ran out, the next when the channel
    // closed without a message, and the innermost Reply holds the JSON or the refusal.
    auto answer = co_await rt::timeout(DEVTOOLS_LIMIT, waiter->receive());
    if (!answer) {
        // Without this the map would keep an entry for every call that timed out.
        take_pending(tab, id);
        co_return Fail(method + " timed out after 30s");
    }
    if (!*answer)
        co_return Fail("the tab closed before answering");
    co_return std::move(**answer);
}

// Runs an expression in the page and returns its value as JSON. A refused call and a script that
// throws both come back as a Fail, so callers need to check only once.
rt::Task<Result<json::Json>> eval(std::int32_t tab, std::string expression)
{
    // returnByValue brings the value itself and not a handle to a page object; awaitPromise makes
    // an async script answer with what its promise resolves to.
    nlohmann::json params { { "expression", std::move(expression) }, { "returnByValue", true }, { "awaitPromise", true } };
    auto answer = co_await cdp(tab, "Runtime.evaluate", json::Json(std::move(params)));
    if (!answer)
        co_return std::move(answer).error();
    nlohmann::json const& a = answer->get();
    // A script that throws is still a successful protocol answer, marked only by exceptionDetails,
    // so this is checked before any value is read.
    if (a.is_object() && a.contains("exceptionDetails")) {
        nlohmann::json const& details = a["exceptionDetails"];
        nlohmann::json taken;
        auto description = nlohmann::json::json_pointer("/exception/description");
        // For an Error the description holds the message followed by the stack, of which
        // first_line keeps the message. A thrown plain string has no description, so the general
        // "text" is used.
        if (details.is_object() && details.contains(description))
            taken = details[description];
        else if (details.is_object() && details.contains("text"))
            taken = details["text"];
        if (taken.is_string())
            co_return Fail(first_line(taken.get<std::string>()));
        co_return Fail("the script threw");
    }
    auto value = nlohmann::json::json_pointer("/result/value");
    // An expression that yields undefined carries no value member; the caller then gets null JSON
    // and not an error.
    if (a.is_object() && a.contains(value))
        co_return json::Json(a[value]);
    co_return json::Json();
}

// Wraps the statements in a function that is called at once, so they can use the helpers of
// PAGE_FUNCTIONS. They need a `return` of their own to give a value back; without one the result
// is null JSON.
std::string page_script(std::string_view statements)
{
    std::string script = "(() => { ";
    script += PAGE_FUNCTIONS;
    script += " ";
    script += statements;
    script += " })()";
    return script;
}

// Builds a script that runs `body` with `el` bound to the first element the locator matches. The
// locator's text is spliced in as a JavaScript expression, and with no match the script returns
// the __missing marker before the body runs.
std::string element_script(proto::Locator const& at, std::string_view body)
{
    std::string script = "(() => { ";
    script += PAGE_FUNCTIONS;
    script += " const el = __find(";
    script += proto::locator_text(at);
    script += ")[0]; if (!el) return { __missing: true }; ";
    script += body;
    script += " })()";
    return script;
}

// Evaluates element_script and turns its marker into a refusal such as "nothing matches @e3";
// other values pass through as the body returned them.
rt::Task<Result<json::Json>> with_element(std::int32_t tab, proto::Locator at, std::string body)
{
    auto value = co_await eval(tab, element_script(at, body));
    if (!value)
        co_return std::move(value).error();
    // The marker shares the channel with the body's own result, so a body must not return an
    // object that has a __missing member.
    if (value->get().is_object() && value->get().contains("__missing"))
        co_return Fail("nothing matches " + describe_locator(at));
    co_return std::move(*value);
}

// Constants inside the evaluated function: nothing of them stays in the
// page. The only trace is the outline's data-tolk-ref attributes.
std::string_view const PAGE_FUNCTIONS = R"JS(
const __visible = (el) => {
  const r = el.getBoundingClientRect();
  if (r.width === 0 && r.height === 0) return false;
  const s = getComputedStyle(el);
  return s.visibility !== 'hidden' && s.display !== 'none';
};
const __text = (t) => String(t ?? '').trim().replace(/\s+/g, ' ');
const __name = (el) => {
  const label = el.labels && el.labels[0] ? el.labels[0].innerText : '';
  const raw = el.getAttribute('aria-label') || label || el.getAttribute('placeholder')
    || el.getAttribute('title') || el.getAttribute('alt') || el.innerText || el.textContent
    || el.getAttribute('name') || '';
  return __text(raw).slice(0, 80);
};
const __role = (el) => {
  const explicit = el.getAttribute('role');
  if (explicit) return explicit;
  const tag = el.tagName.toLowerCase();
  const type = String(el.type || '').toLowerCase();
  if (tag === 'a') return el.hasAttribute('href') ? 'link' : 'generic';
  if (tag === 'button') return 'button';
  if (tag === 'input') {
    if (type === 'button' || type === 'submit' || type === 'reset') return 'button';
    if (type === 'checkbox') return 'checkbox';
    if (type === 'radio') return 'radio';
    return 'textbox';
  }
  const implicit = { textarea: 'textbox', select: 'combobox', option: 'option', img: 'img',
    h1: 'heading', h2: 'heading', h3: 'heading', h4: 'heading', h5: 'heading', h6: 'heading',
    li: 'listitem', ul: 'list', ol: 'list', nav: 'navigation', main: 'main', form: 'form', table: 'table' };
  if (Object.prototype.hasOwnProperty.call(implicit, tag)) return implicit[tag];
  if (el.isContentEditable) return 'textbox';
  return 'generic';
};
const __match = (have, want, exact) => {
  const h = __text(have), w = __text(want);
  return exact ? h === w : h.toLowerCase().includes(w.toLowerCase());
};
const __attrMatch = (attr, want, exact) => [...document.querySelectorAll('[' + attr + ']')]
  .filter((e) => __visible(e) && __match(e.getAttribute(attr), want, exact));
const __find = (loc) => {
  switch (loc.by) {
  case 'target':
    if (loc.target.startsWith('@'))
      return [...document.querySelectorAll('[data-tolk-ref="' + CSS.escape(loc.target.slice(1)) + '"]')];
    return [...document.querySelectorAll(loc.target)];
  case 'nth': {
    const all = [...document.querySelectorAll(loc.selector)];
    const i = loc.index < 0 ? all.length + loc.index : loc.index;
    return i >= 0 && i < all.length ? [all[i]] : [];
  }
  case 'role':
    return [...document.querySelectorAll('*')].filter((e) => __visible(e) && __role(e) === loc.role
      && (loc.name == null || __match(__name(e), loc.name, loc.exact)));
  case 'text': {
    if (!document.body) return [];
    const hits = [...document.body.querySelectorAll('*')].filter((e) => e.children.length < 20
      && __visible(e) && __match(e.innerText, loc.text, loc.exact));
    const outer = new Set();
    for (const h of hits)
      for (let p = h.parentElement; p; p = p.parentElement) outer.add(p);
    return hits.filter((h) => !outer.has(h));
  }
  case 'label': {
    const found = [];
    for (const l of document.querySelectorAll('label')) {
      if (!__match(l.innerText, loc.label, loc.exact)) continue;
      const c = l.control || (l.htmlFor ? document.getElementById(l.htmlFor) : null);
      if (c) found.push(c);
    }
    return found.length ? found : __attrMatch('aria-label', loc.label, loc.exact);
  }
  case 'placeholder': return __attrMatch('placeholder', loc.placeholder, loc.exact);
  case 'alt': return __attrMatch('alt', loc.alt, loc.exact);
  case 'title': return __attrMatch('title', loc.title, loc.exact);
  case 'test_id': {
    const id = CSS.escape(loc.id);
    return [...document.querySelectorAll('[data-testid="' + id + '"], [data-test-id="' + id + '"]')];
  }
  default: return [];
  }
};
const __snapshot = (o) => {
  for (const e of document.querySelectorAll('[data-tolk-ref]')) e.removeAttribute('data-tolk-ref');
  let root = document;
  if (o.selector) {
    root = document.querySelector(o.selector);
    if (!root) return 'nothing matches ' + o.selector;
  }
  const INTERACTIVE = new Set(['link', 'button', 'textbox', 'checkbox', 'radio', 'combobox', 'option',
    'tab', 'menuitem', 'switch', 'slider', 'searchbox']);
  const lines = [];
  let n = 0;
  for (const el of root.querySelectorAll('*')) {
    const role = __role(el);
    if (role === 'generic' || role === 'listitem' || role === 'list') continue;
    const interactive = INTERACTIVE.has(role);
    if (o.interactive && !interactive) continue;
    if (o.compact && !interactive && role !== 'heading') continue;
    if (!__visible(el) || el.closest('[aria-hidden="true"]')) continue;
    if (n >= 400) { lines.push('\u2026 more elements not listed'); break; }
    const name = __name(el);
    if (!interactive) {
      if (name) lines.push(role + ' "' + name + '"');
      continue;
    }
    n += 1;
    const ref = 'e' + n;
    el.setAttribute('data-tolk-ref', ref);
    let line = '@' + ref + ' ' + role + ' "' + name + '"';
    if (role === 'link' && el.href) line += ' \u2192 ' + el.href;
    if ((role === 'textbox' || role === 'combobox') && typeof el.value === 'string' && el.value)
      line += ' value="' + el.value.slice(0, 60) + '"';
    if (role === 'checkbox' || role === 'radio' || role === 'switch')
      line += el.checked === true || el.getAttribute('aria-checked') === 'true' ? ' [checked]' : ' [ ]';
    if (el.disabled === true) line += ' [disabled]';
    lines.push(line);
  }
  return document.title + ' \u2014 ' + location.href + '\n' + lines.join('\n');
};
)JS";

} // namespace tolk::browser::automation
