import "./styles.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "../shell/App";
import { code_pair, theme_state } from "./theme";
import { warm_up } from "../chat/highlight";
import { warm_up_markdown } from "../chat/Markdown";

// validates the pre-paint choice and rewrites it
const theme = theme_state();
const idle = (fn: () => void) => ("requestIdleCallback" in window ? requestIdleCallback(fn) : setTimeout(fn, 200));
idle(() => void warm_up(code_pair(theme.codeTheme, theme.name)).catch(() => {}));
idle(warm_up_markdown);

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
