// The small pieces the issue views share: state and priority icons, their
// pickers, label chips.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { Check } from "lucide-react";
import { light_mode_color, PRIORITIES, state_color, type IssueLabel, type IssueState, type Priority } from "./issue-rules";

const light = () => typeof document !== "undefined" && !document.documentElement.classList.contains("dark");
const readable = (color: string) => (light() ? light_mode_color(color) : color);

export const StateIcon = ({ state, label }: { state: Pick<IssueState, "kind" | "color">; label?: string }) => {
  const color = readable(state_color(state as IssueState));
  const r = 5.5;
  const pie = state.kind === "started" ? 0.5 : state.kind === "triage" ? 0.25 : 0;
  const body: ReactNode =
    state.kind === "completed" ? (
      <>
        <circle cx="7" cy="7" r="6" fill={color} />
        <path d="M4.5 7.2l1.7 1.7 3.3-3.4" stroke="white" strokeWidth="1.4" fill="none" />
      </>
    ) : state.kind === "canceled" ? (
      <>
        <circle cx="7" cy="7" r="6" fill={color} />
        <path d="M5 5l4 4M9 5l-4 4" stroke="white" strokeWidth="1.4" />
      </>
    ) : state.kind === "backlog" ? (
      <circle cx="7" cy="7" r={r} fill="none" stroke={color} strokeWidth="1.5" strokeDasharray="2 1.6" />
    ) : (
      <>
        <circle cx="7" cy="7" r={r} fill="none" stroke={color} strokeWidth="1.5" />
        {pie > 0 && <circle cx="7" cy="7" r="1.6" fill="none" stroke={color} strokeWidth="3.2" strokeDasharray={`${pie * 10.05} 10.05`} transform="rotate(-90 7 7)" />}
      </>
    );
  return (
    <svg width="14" height="14" viewBox="0 0 14 14" className="state-icon" role="img" aria-label={label ?? state.kind}>
      {body}
    </svg>
  );
};

export const PriorityIcon = ({ priority }: { priority: Priority }) => {
  const label = PRIORITIES.find((p) => p.value === priority)?.label ?? "No priority";
  if (priority === "urgent")
    return (
      <svg width="14" height="14" viewBox="0 0 14 14" className="priority-icon tone-destructive" role="img" aria-label={label}>
        <rect x="1" y="1" width="12" height="12" rx="3" fill="currentColor" />
        <path d="M7 3.5v4.5M7 9.8v.6" stroke="white" strokeWidth="1.6" />
      </svg>
    );
  if (priority === "none")
    return (
      <svg width="14" height="14" viewBox="0 0 14 14" className="priority-icon muted" role="img" aria-label={label}>
        {[2, 6, 10].map((x) => (
          <rect key={x} x={x} y="6.3" width="2.4" height="1.4" fill="currentColor" />
        ))}
      </svg>
    );
  const solid = priority === "low" ? 1 : priority === "medium" ? 2 : 3;
  return (
    <svg width="14" height="14" viewBox="0 0 14 14" className="priority-icon" role="img" aria-label={label}>
      {[0, 1, 2].map((k) => (
        <rect key={k} x={1.5 + k * 4} y={9 - k * 3} width="3" height={4 + k * 3} rx="0.6" fill="currentColor" opacity={k < solid ? 1 : 0.3} />
      ))}
    </svg>
  );
};

type PickerItem = Readonly<{ key: string; label: string; icon: ReactNode; checked: boolean; pick: () => void }>;

/** A button with a small menu of check items; digits 1 to 9 pick among the first nine. */
const Picker = ({ label, button, items }: { label: string; button: ReactNode; items: readonly PickerItem[] }) => {
  const [open, set_open] = useState(false);
  const menu = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    menu.current?.focus();
    const close = (e: MouseEvent) => {
      if (!menu.current?.parentElement?.contains(e.target as Node)) set_open(false);
    };
    document.addEventListener("mousedown", close);
    return () => document.removeEventListener("mousedown", close);
  }, [open]);
  return (
    // clicks inside a picker never reach the row under it
    <span className="picker" onClick={(e) => e.stopPropagation()} onKeyDown={(e) => e.stopPropagation()}>
      <button type="button" className="picker-button" aria-label={label} title={label} aria-haspopup="menu" aria-expanded={open} onClick={() => set_open(!open)}>
        {button}
      </button>
      {open && (
        <div
          ref={menu}
          className="menu picker-menu"
          role="menu"
          aria-label={label}
          tabIndex={-1}
          onKeyDown={(e) => {
            if (e.key === "Escape") return set_open(false);
            if (e.metaKey || e.ctrlKey || e.altKey || !/^[1-9]$/.test(e.key)) return;
            const item = items[Number(e.key) - 1];
            if (!item) return;
            e.preventDefault();
            set_open(false);
            item.pick();
          }}
        >
          {items.map((item, k) => (
            <button
              key={item.key}
              type="button"
              role="menuitemcheckbox"
              aria-checked={item.checked}
              onClick={() => {
                set_open(false);
                item.pick();
              }}
            >
              {item.icon}
              <span className="menu-label">{item.label}</span>
              <span className="menu-key">{item.checked ? <Check size={12} aria-hidden /> : k < 9 ? String(k + 1) : ""}</span>
            </button>
          ))}
        </div>
      )}
    </span>
  );
};

export const StatusPicker = ({ state, states, onPick }: { state: IssueState; states: readonly IssueState[]; onPick: (s: IssueState) => void }) =>
  states.length === 0 ? (
    <StateIcon state={state} label={`Status: ${state.name}`} />
  ) : (
    <Picker
      label={`Status: ${state.name}`}
      button={<StateIcon state={state} label={state.name} />}
      items={states.map((s) => ({ key: s.id, label: s.name, icon: <StateIcon state={s} label={s.name} />, checked: s.id === state.id, pick: () => onPick(s) }))}
    />
  );

export const PriorityPicker = ({ priority, onPick }: { priority: Priority; onPick: (p: Priority) => void }) => (
  <Picker
    label={`Priority: ${PRIORITIES.find((p) => p.value === priority)?.label ?? "No priority"}`}
    button={<PriorityIcon priority={priority} />}
    items={PRIORITIES.map((p) => ({ key: p.value, label: p.label, icon: <PriorityIcon priority={p.value} />, checked: p.value === priority, pick: () => onPick(p.value) }))}
  />
);

export const IssueLabelChip = ({ label, dot = false }: { label: IssueLabel | null; dot?: boolean }) => {
  const color = label?.color ? readable(label.color.startsWith("#") ? label.color : `#${label.color}`) : undefined;
  if (dot || !label) return <span className="label-dot" style={{ background: color ?? "var(--muted-foreground)" }} aria-hidden />;
  return (
    <span className="label-chip" style={{ borderColor: color, color }}>
      {label.name}
    </span>
  );
};
