// Tooltips from `title` attributes, drawn by the page. The engine's own are
// redrawn only when the pointer moves, so one stayed on screen after its
// control went ("Back (Esc)" after leaving the settings); the shell turns
// those off. The text is drawn from an attribute, so it is no page text.
const DELAY_MS = 500;
const GAP_PX = 6;
const EDGE_PX = 4;

let started = false;

export const start_tooltips = () => {
  if (started || typeof document === "undefined") return;
  started = true;
  const tip = document.createElement("div");
  tip.className = "page-tooltip";
  tip.setAttribute("aria-hidden", "true");
  tip.hidden = true;
  document.body.append(tip);

  let owner: HTMLElement | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  // cheap: it runs on every change of the page while a control is hovered
  const gone = (el: HTMLElement) => !el.isConnected || !el.getAttribute("title") || el.closest("[inert]") !== null;
  const place = (el: HTMLElement) => {
    tip.dataset.text = el.getAttribute("title") ?? "";
    tip.hidden = false;
    const r = el.getBoundingClientRect();
    const w = tip.offsetWidth;
    const h = tip.offsetHeight;
    const left = Math.min(Math.max(EDGE_PX, r.left + r.width / 2 - w / 2), window.innerWidth - w - EDGE_PX);
    const below = r.bottom + GAP_PX + h <= window.innerHeight - EDGE_PX;
    tip.style.left = `${left}px`;
    tip.style.top = `${below ? r.bottom + GAP_PX : Math.max(EDGE_PX, r.top - GAP_PX - h)}px`;
  };
  // the tip's own changes are no news: placing it must not wake the watch again
  const watch = new MutationObserver((records) => {
    if (!owner || records.every((r) => r.target === tip)) return;
    if (gone(owner)) hide();
    else if (!tip.hidden && tip.dataset.text !== owner.getAttribute("title")) place(owner);
  });
  const hide = () => {
    clearTimeout(timer);
    owner = null;
    tip.hidden = true;
    watch.disconnect();
  };
  document.addEventListener(
    "pointerover",
    (e) => {
      const el = e.target instanceof Element ? e.target.closest<HTMLElement>("[title]") : null;
      if (el === owner) return;
      hide();
      if (!el || !el.getAttribute("title")) return;
      owner = el;
      watch.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["title", "inert", "hidden"] });
      timer = setTimeout(() => owner && !gone(owner) && owner.getClientRects().length > 0 && place(owner), DELAY_MS);
    },
    true,
  );
  document.addEventListener("pointerout", (e) => !e.relatedTarget && hide(), true);
  document.addEventListener("pointerdown", hide, true);
  document.addEventListener("keydown", hide, true);
  window.addEventListener("blur", hide);
  document.addEventListener("scroll", hide, true);
};
