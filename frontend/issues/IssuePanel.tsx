// The linked-issues tab of the right panel; the tab exists when the session has linked issues (not built yet: draws nothing and is never offered).
import { NO_TAB, type SlotProps, type TabInfo } from "../shell/slot-props";

export const IssuePanel = (_props: SlotProps) => null;

export const useIssueTab = (_session_id: string): TabInfo => NO_TAB;
