// The Docs tab of the right panel. Its reader and editor are a script of
// their own, asked for when a session opens its first document, so a page
// that never shows one never loads them.
import { lazy, Suspense, useEffect } from "react";
import { NO_TAB, type SlotProps, type TabInfo } from "../shell/slot-props";
import { reloadActiveDoc, useDocs } from "./docs-store";

const load_body = () => import("./DocsBody");
const Body = lazy(() => load_body().then((m) => ({ default: m.DocsBody })));

export const DocsPanel = (props: SlotProps) => (
  <Suspense fallback={null}>
    <Body {...props} />
  </Suspense>
);

export const useDocsTab = (session_id: string): TabInfo => {
  const { docs, activePath } = useDocs(session_id);
  const any = docs.length > 0;
  useEffect(() => {
    // failures show when the panel itself asks
    if (any) load_body().catch(() => {});
  }, [any]);
  if (!any) return NO_TAB;
  const active = docs.find((d) => d.path === activePath);
  return { available: true, count: docs.length >= 2 ? docs.length : 0, refresh: () => reloadActiveDoc(session_id), loading: active?.body.kind === "loading" };
};
