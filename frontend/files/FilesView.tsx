// The files view of the centre (not built yet: draws nothing).
import type { SlotProps } from "../shell/slot-props";

export const FilesView = (_props: SlotProps) => null;
