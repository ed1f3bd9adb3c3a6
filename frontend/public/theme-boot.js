// Paints the stored theme before the first frame; an external file so the
// shell's Content-Security-Policy can forbid inline scripts.
try {
  var theme = localStorage.getItem("qel.theme") || "default";
  var mode = localStorage.getItem("qel.mode") || "light";
  var dark = theme === "cobalt2" || theme === "one-dark-pro" || mode === "dark" || (mode === "system" && matchMedia("(prefers-color-scheme: dark)").matches);
  var root = document.documentElement;
  root.setAttribute("data-theme", theme);
  root.setAttribute("data-mode", dark ? "dark" : "light");
  root.classList.toggle("dark", dark);
  root.style.colorScheme = dark ? "dark" : "light";
  root.setAttribute("data-transparency", "");
  if (navigator.platform.indexOf("Mac") !== -1) root.setAttribute("data-vibrancy", "");
} catch (e) {}
