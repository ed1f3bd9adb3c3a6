// A shortcut's chord as key caps, following the user's bindings.
import { useSyncExternalStore } from "react";
import { get_bindings, hint_parts, subscribe_bindings } from "../app/shortcuts";

export const useBindings = () => useSyncExternalStore(subscribe_bindings, get_bindings, get_bindings);

/** The hint's text, for tooltips: "Ctrl+Shift+[]". */
export const hint_text = (ids: readonly string[]) =>
  hint_parts(get_bindings(), ids)
    .map((parts) => parts.join("+"))
    .join(" / ");

export const ShortcutHint = ({ ids }: { ids: readonly string[] }) => {
  const bindings = useBindings();
  const chords = hint_parts(bindings, ids);
  if (chords.length === 0) return null;
  return (
    <span className="shortcut-hint" aria-hidden>
      {chords.map((parts, k) => (
        <span key={k} className="chord">
          {k > 0 && <span className="or">/</span>}
          {parts.map((p, j) => (
            <kbd key={j}>{p}</kbd>
          ))}
        </span>
      ))}
    </span>
  );
};
