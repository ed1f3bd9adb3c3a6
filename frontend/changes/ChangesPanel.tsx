// The compact changes list of the right panel (not built yet: draws nothing).
import type { SlotProps } from "../shell/slot-props";

export const ChangesPanel = (_props: SlotProps) => null;
