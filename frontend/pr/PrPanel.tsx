// The pull-request tab of the right panel, for the session's branch (not built yet: draws nothing and is never offered).
import { NO_TAB, type SlotProps, type TabInfo } from "../shell/slot-props";

export const PrPanel = (_props: SlotProps) => null;

export const usePrTab = (_session_id: string): TabInfo => NO_TAB;
