#pragma once
// The scripts the host runs in pages.

namespace tolk::browser::scripts {

// Run at document start in every frame: hands what the page logs, and its
// uncaught errors, to the "tolk" message handler. WebKitGTK has no signal
// for console messages.
inline constexpr char const* CONSOLE = R"JS((() => {
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tolk;
  if (!h) return;
  const post = (error, text) => { try { h.postMessage({ console: [error, text] }); } catch (e) {} };
  const text = (a) => { try { return String(a); } catch (e) { return Object.prototype.toString.call(a); } };
  for (const level of ['log', 'info', 'warn', 'error', 'debug', 'trace']) {
    const original = console[level];
    if (typeof original !== 'function') continue;
    console[level] = function (...args) {
      post(level === 'error', args.map(text).join(' '));
      return original.apply(this, args);
    };
  }
  addEventListener('error', (e) => post(true, 'Uncaught ' + (e.error !== undefined ? text(e.error) : e.message)));
  addEventListener('unhandledrejection', (e) => post(true, 'Uncaught (in promise) ' + text(e.reason)));
})();)JS";

// The element picker, armed in the active tab's page. Reports once, a pick
// or null (Escape), to the message handler, then removes itself.
inline constexpr char const* PICKER = R"JS((() => {
  if (window.__tolkPick) window.__tolkPick.stop();
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tolk;
  const box = document.createElement('div');
  box.style.cssText = 'position:fixed;pointer-events:none;z-index:2147483647;border:2px solid #f5c400;background:rgba(245,196,0,.12);border-radius:3px;transition:all 40ms;';
  document.documentElement.appendChild(box);
  const say = (value) => { try { h.postMessage({ pick: value === undefined ? null : value }); } catch (e) {} };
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
})();)JS";

inline constexpr char const* PICKER_STOP = "window.__tolkPick && window.__tolkPick.stop()";

// Runtime.evaluate: the body of an async function called with `request`,
// the JSON text {expression, awaitPromise, returnByValue} (WebKit refuses
// boolean arguments). Answers the DevTools result as JSON text, so the
// value's type, a thrown value and a value that cannot be copied each keep
// their DevTools form. Indirect eval: the expression runs in the global
// scope and may be statements, as in DevTools.
inline constexpr char const* EVALUATE = R"JS(
const { expression: __expr, awaitPromise: __await, returnByValue: __byValue } = JSON.parse(request);
const describe = (v, byValue) => {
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
const thrown = (e, inPromise) => {
  const exception = e instanceof Error
    ? { type: 'object', subtype: 'error', className: e.name, description: String(e) + (e.stack ? '\n' + e.stack : '') }
    : describe(e, true);
  return { exceptionId: 1, text: inPromise ? 'Uncaught (in promise)' : 'Uncaught', lineNumber: 0, columnNumber: 0, exception };
};
let v;
try { v = (0, eval)(__expr); } catch (e) { return JSON.stringify({ result: describe(e, true), exceptionDetails: thrown(e, false) }); }
if (__await && v instanceof Promise) {
  try { v = await v; } catch (e) { return JSON.stringify({ result: describe(e, true), exceptionDetails: thrown(e, true) }); }
}
try { return JSON.stringify({ result: describe(v, __byValue) }); }
catch (e) { return JSON.stringify({ __refused: "Object couldn't be returned by value" }); }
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
