// The split "Open" button: the main part opens the path with the chosen
// application, the menu part chooses which one (and opens nothing).
import { Fragment, useEffect, useState } from "react";
import { DropdownMenu } from "radix-ui";
import { AlertCircle, AppWindow, Check, ChevronDown } from "lucide-react";
import { error_text } from "../core/bridge";
import { useStore } from "../core/store";
import "./open-in.css";
import { APPS, app_in_use, fetch_apps, offered, open_with, store_app, stored_app, type Opener } from "./open-in";

// How long a failure stays in the tooltip.
export const FAILURE_MS = 4000;

type Props = Readonly<{ path: string; line?: number | null; opener?: Opener }>;

export const OpenInAppButton = ({ path, line = null, opener = "general" }: Props) => {
  const apps = useStore(APPS);
  const [stored, set_stored] = useState(() => stored_app(opener));
  const [failure, set_failure] = useState<string | null>(null);
  useEffect(() => void fetch_apps(), []);
  useEffect(() => {
    if (!failure) return;
    const t = setTimeout(() => set_failure(null), FAILURE_MS);
    return () => clearTimeout(t);
  }, [failure]);
  const list = offered(opener, apps);
  const app = app_in_use(opener, apps, stored);
  if (!app) return null;
  const label = opener === "terminal" ? `Open in ${app.name}` : "Open";
  const tip = opener === "terminal" ? `Opens ${path} in ${app.name}` : `Open in ${app.name}`;
  const open = () =>
    open_with(opener, app, path, line).catch((e: unknown) => {
      console.error(`failed to open ${path} in ${app.name}`, e);
      set_failure(error_text(e) || `Could not open ${app.name}.`);
    });
  return (
    <span className={`open-in${failure ? " failed" : ""}`}>
      <button type="button" className="open-in-main" aria-label={label} title={failure ?? tip} onClick={() => void open()}>
        {app.icon ? <img src={app.icon} alt="" className="app-icon" width={14} height={14} /> : <AppWindow size={14} aria-hidden />}
        <span>{label}</span>
      </button>
      {failure && (
        <span className="open-in-error" role="alert">
          <AlertCircle size={12} aria-hidden /> {failure}
        </span>
      )}
      <DropdownMenu.Root modal={false} onOpenChange={(o) => o && void fetch_apps()}>
        <DropdownMenu.Trigger asChild>
          <button type="button" className="open-in-menu" aria-label="Choose which app to open in">
            <ChevronDown size={12} aria-hidden />
          </button>
        </DropdownMenu.Trigger>
        <DropdownMenu.Portal>
          <DropdownMenu.Content className="menu" align="end" sideOffset={4}>
            {list.map((a, k) => (
              <Fragment key={a.path}>
                {k > 0 && list[k - 1].kind !== a.kind && <DropdownMenu.Separator className="menu-separator dotted" />}
                <DropdownMenu.Item
                  className="menu-item"
                  onSelect={() => {
                    store_app(opener, a.path);
                    set_stored(a.path);
                  }}
                >
                  {a.icon ? <img src={a.icon} alt="" className="app-icon" width={14} height={14} /> : <AppWindow size={14} aria-hidden />}
                  <span>{a.name}</span>
                  {a.path === app.path && <Check size={12} className="check" aria-label="in use" />}
                </DropdownMenu.Item>
              </Fragment>
            ))}
          </DropdownMenu.Content>
        </DropdownMenu.Portal>
      </DropdownMenu.Root>
    </span>
  );
};
