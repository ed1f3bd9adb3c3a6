#pragma once
// The scripts the host runs in pages.

namespace tolk::browser::scripts {

// Run at document start in every frame: hands what the page logs, and its
// uncaught errors, to the "tolk" message handler. WebKitGTK has no signal
// for console messages. A popup's page posts to its opener's handler (a
// related view shares the opener's user content), so each line names its
// tab: the host tells every top document its tab through TAB_KEY once the
// document is committed, lines logged before that wait for it, and frames
// take their top document's tab where they can reach it.
inline constexpr char const* CONSOLE = R"JS((() => {
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tolk;
  if (!h) return;
  const KEY = Symbol.for('tolk.tab');
  const HELD_MAX = 200;
  let tab = null;
  const held = [];
  const top_tab = () => { try { return window.top !== window && window.top[KEY] ? window.top[KEY]() : null; } catch (e) { return null; } };
  const send = (error, text, t) => { try { h.postMessage({ console: [error, text], tab: t }); } catch (e) {} };
  // Untold after this long (a document WebKit reports no load for): the
  // lines go to the handler's own tab.
  const untold = () => { if (tab === null) for (const [e, t] of held.splice(0)) send(e, t, null); };
  const post = (error, text) => {
    const t = tab ?? top_tab();
    if (t === null && window.top === window) {
      if (held.length === 0) setTimeout(untold, 2000);
      if (held.push([error, text]) > HELD_MAX) held.shift();
      return;
    }
    send(error, text, t);
  };
  try {
    Object.defineProperty(window, KEY, { configurable: true, value: (id) => {
      if (typeof id === 'number' && tab === null) { tab = id; for (const [e, t] of held.splice(0)) send(e, t, tab); }
      return tab;
    } });
  } catch (e) {}
  const text = (a) => { try { return String(a); } catch (e) { return Object.prototype.toString.call(a); } };
  for (const level of ['log', 'info', 'warn', 'error', 'debug', 'trace']) {
    const original = console[level];
    if (typeof original !== 'function') continue;
    console[level] = function (...args) {
      post(level === 'error', args.map(text).join(' '));
      return original.apply(this, args);
    };
  }
  addEventListener('error', (e) => {
    if (window[Symbol.for('tolk.probe')]) return;
    post(true, 'Uncaught ' + (e.error !== undefined ? text(e.error) : e.message));
  });
  addEventListener('unhandledrejection', (e) => post(true, 'Uncaught (in promise) ' + text(e.reason)));
})();)JS";

// The host's answer to a committed document: its tab (a number follows).
inline constexpr char const* TELL_TAB = "window[Symbol.for('tolk.tab')] && window[Symbol.for('tolk.tab')](";

// The world of the host's own scripts: the page's globals and its
// Content-Security-Policy do not reach it (eval works there), the DOM is
// shared.
inline constexpr char const* WORLD = "tolk";

// Run at document start in every frame, in WORLD: counts the input events
// the page has been handed, so an input step answers once its event was
// dispatched (GDK events reach the page asynchronously). Frames count into
// their top document's counters where they can reach them.
// A synthesised key press that carries no text (a chord such as Meta+b)
// gets no keypress, as DevTools' raw key-down has none: the engine's
// editor would insert the key's character on it. The host sets the flag
// (NO_TEXT_PRESS) just before such a press; the key's release clears it.
inline constexpr char const* INPUT_SEEN = R"JS((() => {
  let root = window;
  try { if (window.top !== window && window.top.__tolkSeen) root = window.top; } catch (e) {}
  const seen = root.__tolkSeen || (root.__tolkSeen = {});
  for (const type of ['mousedown', 'mouseup', 'mousemove', 'wheel', 'keydown', 'keyup'])
    addEventListener(type, () => { seen[type] = (seen[type] || 0) + 1; }, { capture: true, passive: true });
  addEventListener('keypress', (e) => {
    if (!root.__tolkNoText) return;
    e.preventDefault();
    e.stopImmediatePropagation();
  }, { capture: true });
  addEventListener('keyup', () => { root.__tolkNoText = false; }, { capture: true, passive: true });
})();)JS";

// In WORLD, before a synthesised key press: "true" when the press carries
// no text (see INPUT_SEEN), else "false" (a boolean follows).
inline constexpr char const* NO_TEXT_PRESS = "window.__tolkNoText = ";

// In WORLD, with `type`: how many events of that type the page saw; -1
// when the counting script is not in this document.
inline constexpr char const* SEEN_COUNT = "return window.__tolkSeen ? (window.__tolkSeen[type] || 0) : -1;";

// The element picker, armed in the active tab's page. Reports once, a pick
// or null (Escape), to the message handler, then removes itself. Called
// with the tab's id, which its message carries.
inline constexpr char const* PICKER = R"JS(((tab) => {
  if (window.__tolkPick) window.__tolkPick.stop();
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tolk;
  const box = document.createElement('div');
  box.style.cssText = 'position:fixed;pointer-events:none;z-index:2147483647;border:2px solid #f5c400;background:rgba(245,196,0,.12);border-radius:3px;transition:all 40ms;';
  document.documentElement.appendChild(box);
  const say = (value) => { try { h.postMessage({ pick: value === undefined ? null : value, tab }); } catch (e) {} };
  const at = (e) => {
    const el = document.elementFromPoint(e.clientX, e.clientY);
    return el && el !== box ? el : null;
  };
  const skip = /^[a-z]+-\[|:/;
  const selector = (el) => {
    const parts = [];
    for (let n = el, i = 0; n && n.nodeType === 1 && i < 5; n = n.parentElement, i++) {
      let part = n.tagName.toLowerCase();
      if (n.id) { parts.unshift(part + '#' + CSS.escape(n.id)); break; }
      const classes = Array.from(n.classList).filter((c) => !skip.test(c)).slice(0, 2);
      for (const c of classes) part += '.' + CSS.escape(c);
      const parent = n.parentElement;
      if (parent) {
        const same = Array.from(parent.children).filter((c) => c.tagName === n.tagName);
        if (same.length > 1) part += ':nth-of-type(' + (same.indexOf(n) + 1) + ')';
      }
      parts.unshift(part);
    }
    return parts.join(' > ');
  };
  const describe = (el) => {
    const r = el.getBoundingClientRect();
    const cs = getComputedStyle(el);
    const attrs = {};
    for (const name of ['id', 'class', 'role', 'aria-label', 'name', 'href', 'src', 'type', 'placeholder']) {
      const v = el.getAttribute(name);
      if (v) attrs[name] = v.slice(0, 120);
    }
    const raw = el.innerText || el.textContent || '';
    return {
      url: location.href, title: document.title, selector: selector(el), tag: el.tagName.toLowerCase(),
      text: raw.trim().replace(/\s+/g, ' ').slice(0, 200), attrs,
      rect: { x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) },
      styles: { color: cs.color, background: cs.backgroundColor, font: cs.fontSize + ' ' + cs.fontFamily.split(',')[0] },
    };
  };
  const move = (e) => {
    const el = at(e);
    if (!el) return;
    const r = el.getBoundingClientRect();
    box.style.left = r.left + 'px'; box.style.top = r.top + 'px';
    box.style.width = r.width + 'px'; box.style.height = r.height + 'px';
  };
  const swallow = (e) => { e.preventDefault(); e.stopPropagation(); };
  const click = (e) => {
    swallow(e);
    const el = at(e);
    if (!el) return;
    const picked = describe(el);
    stop();
    say(picked);
  };
  const key = (e) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    stop();
    say(null);
  };
  const listeners = [['mousemove', move], ['mousedown', swallow], ['mouseup', swallow], ['click', click], ['keydown', key]];
  const stop = () => {
    for (const [name, fn] of listeners) document.removeEventListener(name, fn, true);
    box.remove();
    delete window.__tolkPick;
  };
  for (const [name, fn] of listeners) document.addEventListener(name, fn, true);
  window.__tolkPick = { stop };
}))JS";

inline constexpr char const* PICKER_STOP = "window.__tolkPick && window.__tolkPick.stop()";

// Runtime.evaluate, in three tries, each the body of an async function
// called with `__tolk_request`, the JSON text {expression, awaitPromise,
// returnByValue} (WebKit refuses boolean arguments). Each answers the
// DevTools result as JSON text, so the value's type, a thrown value and a
// value that cannot be copied keep their DevTools form. The names of the
// body all begin with __tolk: the expression sees everything else as the
// page's own.
//
// Each begins with EVALUATE_PRELUDE.
// 1. EVALUATE_EXPRESSION_HEAD + expression + EVALUATE_EXPRESSION_TAIL: the
//    expression compiled by WebKit itself, in the page's world, so a page
//    whose Content-Security-Policy forbids eval still answers. Statements
//    are no expression: WebKit refuses to compile it (a SyntaxError).
// 2. EVALUATE_PROGRAM in the page's world: statements through indirect eval,
//    in the global scope, as DevTools runs them. It answers
//    {"__tolk_no_eval":true} where the page's policy forbids eval,
// 3. and then runs in WORLD, where eval works and the DOM is the page's,
//    but not its globals.
inline constexpr char const* EVALUATE_PRELUDE = R"JS(
const { awaitPromise: __tolk_await, returnByValue: __tolk_by_value } = JSON.parse(__tolk_request);
const __tolk_describe = (v, byValue) => {
  const t = typeof v;
  if (v === null) return { type: 'object', subtype: 'null', value: null };
  if (t === 'undefined') return { type: 'undefined' };
  if (t === 'number') {
    if (Number.isNaN(v) || !Number.isFinite(v) || Object.is(v, -0))
      return { type: 'number', unserializableValue: String(Object.is(v, -0) ? '-0' : v), description: String(v) };
    return { type: 'number', value: v, description: String(v) };
  }
  if (t === 'bigint') return { type: 'bigint', unserializableValue: String(v) + 'n', description: String(v) + 'n' };
  if (t === 'string' || t === 'boolean') return { type: t, value: v };
  if (t === 'symbol') return { type: 'symbol', description: String(v) };
  if (t === 'function') return { type: 'function', className: 'Function', description: String(v) };
  const r = { type: 'object' };
  if (Array.isArray(v)) { r.subtype = 'array'; r.className = 'Array'; r.description = 'Array(' + v.length + ')'; }
  else if (v instanceof Error) { r.subtype = 'error'; r.className = v.name; r.description = String(v); }
  else if (v instanceof Promise) { r.subtype = 'promise'; r.className = 'Promise'; r.description = 'Promise'; }
  else if (typeof Node !== 'undefined' && v instanceof Node) { r.subtype = 'node'; r.className = v.constructor.name; r.description = v.nodeName.toLowerCase(); }
  else { r.className = (v.constructor && v.constructor.name) || 'Object'; r.description = r.className; }
  if (byValue) r.value = JSON.parse(JSON.stringify(v) ?? 'null');
  return r;
};
const __tolk_thrown = (e, inPromise) => {
  const exception = e instanceof Error
    ? { type: 'object', subtype: 'error', className: e.name, description: String(e) + (e.stack ? '\n' + e.stack : '') }
    : __tolk_describe(e, true);
  return { exceptionId: 1, text: inPromise ? 'Uncaught (in promise)' : 'Uncaught', lineNumber: 0, columnNumber: 0, exception };
};
const __tolk_answer = async (__tolk_run) => {
  let v;
  try { v = __tolk_run(); } catch (e) { return JSON.stringify({ result: __tolk_describe(e, true), exceptionDetails: __tolk_thrown(e, false) }); }
  if (__tolk_await && v instanceof Promise) {
    try { v = await v; } catch (e) { return JSON.stringify({ result: __tolk_describe(e, true), exceptionDetails: __tolk_thrown(e, true) }); }
  }
  try { return JSON.stringify({ result: __tolk_describe(v, __tolk_by_value) }); }
  catch (e) { return JSON.stringify({ __refused: "Object couldn't be returned by value" }); }
};
)JS";

// In WORLD, with `expression`: whether it compiles as step 1's expression.
// Asked first: a body WebKit fails to compile in the page's world is reported
// to the page's error listeners, as an uncaught error of the page.
inline constexpr char const* IS_EXPRESSION =
    "try { new Function('return (\\n' + expression + '\\n);'); return true; } catch (e) { return false; }";

inline constexpr char const* EVALUATE_EXPRESSION_HEAD = "return await __tolk_answer(function () { return (\n";
// On lines of their own: the expression may end in a line comment.
inline constexpr char const* EVALUATE_EXPRESSION_TAIL = "\n); });\n";

inline constexpr char const* EVALUATE_PROGRAM = R"JS(
// The refused probe must not reach the page's error listeners (CONSOLE
// skips errors while PROBE_KEY is set); a document refuses eval once.
const __tolk_probe = Symbol.for('tolk.probe'), __tolk_refused = Symbol.for('tolk.no-eval');
if (window[__tolk_refused]) return JSON.stringify({ __tolk_no_eval: true });
try { window[__tolk_probe] = true; (0, eval)('0'); }
catch (e) { if (e instanceof EvalError) { window[__tolk_refused] = true; return JSON.stringify({ __tolk_no_eval: true }); } }
finally { delete window[__tolk_probe]; }
const { expression: __tolk_expression } = JSON.parse(__tolk_request);
return await __tolk_answer(() => (0, eval)(__tolk_expression));
)JS";

// Page.getLayoutMetrics, in CSS pixels.
inline constexpr char const* METRICS = R"JS(
const d = document.documentElement;
const vv = window.visualViewport;
return JSON.stringify({
  pageX: scrollX, pageY: scrollY, clientWidth: d.clientWidth, clientHeight: d.clientHeight,
  offsetX: vv ? vv.offsetLeft : 0, offsetY: vv ? vv.offsetTop : 0,
  visualWidth: vv ? vv.width : innerWidth, visualHeight: vv ? vv.height : innerHeight, scale: vv ? vv.scale : 1,
  contentWidth: Math.max(d.scrollWidth, d.clientWidth), contentHeight: Math.max(d.scrollHeight, d.clientHeight),
});
)JS";

} // namespace tolk::browser::scripts
