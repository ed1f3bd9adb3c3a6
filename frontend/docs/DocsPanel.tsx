// The documents tab of the right panel; the tab exists once a document is open (not built yet: draws nothing and is never offered).
import { NO_TAB, type SlotProps, type TabInfo } from "../shell/slot-props";

export const DocsPanel = (_props: SlotProps) => null;

export const useDocsTab = (_session_id: string): TabInfo => NO_TAB;
