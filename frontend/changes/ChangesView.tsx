// The changes view of the centre (not built yet: draws nothing).
import type { SlotProps } from "../shell/slot-props";

export const ChangesView = (_props: SlotProps) => null;
