// The session's browser, in the panel or filling the centre (not built yet: draws nothing).
import type { SlotProps } from "../shell/slot-props";

export const BrowserPane = (_props: SlotProps) => null;
