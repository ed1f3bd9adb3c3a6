// The copy helper: text to the clipboard, "copied" for a moment after; a
// refused write is logged and reports nothing.
import { useCallback, useEffect, useState } from "react";

export const COPIED_MS = 1600;

export const useCopy = (ms = COPIED_MS) => {
  const [copied, set_copied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => set_copied(false), ms);
    return () => clearTimeout(timer);
  }, [copied, ms]);
  const copy = useCallback(async (text: string): Promise<boolean> => {
    try {
      if (!navigator.clipboard) throw new Error("no clipboard");
      await navigator.clipboard.writeText(text);
    } catch (error) {
      console.error("failed to copy", error);
      return false;
    }
    set_copied(false);
    set_copied(true);
    return true;
  }, []);
  return [copied, copy] as const;
};
