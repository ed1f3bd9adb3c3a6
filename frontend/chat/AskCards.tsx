// The cards of an agent's asks: a permission request and a stepper of questions.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import type { AgentEvent, PermissionRequested, QuestionsAsked } from "../core/events";
import { handleAnswerQuestions, handleRespondPermission } from "../core/session";
import { SWITCH_MODE_LABELS } from "../core/choices";
import { follow_agent_mode } from "../core/choices-state";
import { permission_description, permission_target } from "./tools";
import { Markdown } from "./LazyMarkdown";
import { approval_plan } from "../shell/panel";

export const PermissionCard = ({ event, cwd = null, onOpenPlan }: { event: AgentEvent & { payload: PermissionRequested }; cwd?: string | null; onOpenPlan?: () => void }) => {
  const p = event.payload;
  const plan = approval_plan(p);
  const [answered, set_answered] = useState(false);
  const ORDER = ["once", "always_rule", "always_directory", "switch_mode", "deny"];
  const options = [...p.options].sort((a, b) => ORDER.indexOf(a.kind) - ORDER.indexOf(b.kind));
  const target = permission_target(p.input);
  const description = permission_description(p, plan === null ? target : null);
  return (
    <div className="card permission" role="group" aria-label="Permission request">
      {target && plan === null && <pre className="argument">{target}</pre>}
      {plan !== null ? (
        <div className="description">
          <Markdown text={description} cwd={cwd} />
        </div>
      ) : (
        <div className="description">{description}</div>
      )}
      <div className="options">
        {plan !== null && onOpenPlan && (
          <button type="button" className="outline" onClick={onOpenPlan}>
            View plan
          </button>
        )}
        {options.map((o) => (
          <button
            key={o.id}
            type="button"
            disabled={answered}
            className={o.kind === "once" ? "primary" : o.kind === "deny" ? "destructive" : "outline"}
            onClick={() => {
              set_answered(true);
              const mode = o.kind === "switch_mode" ? SWITCH_MODE_LABELS[o.label] : undefined;
              // a refused answer resolves to undefined (reported), the back end's answer is null
              void handleRespondPermission(event.sessionId, p.requestId, o.id).then((answer) => {
                if (mode && answer !== undefined) follow_agent_mode(event.sessionId, mode);
              });
            }}
          >
            {o.label}
          </button>
        ))}
      </div>
    </div>
  );
};

export const QuestionsCard = ({ event, active }: { event: AgentEvent & { payload: QuestionsAsked }; active: boolean }) => {
  const p = event.payload;
  const [step, set_step] = useState(0);
  const [chosen, set_chosen] = useState<Record<number, string[]>>({});
  const [free, set_free] = useState<Record<number, string>>({});
  const [sent, set_sent] = useState(false);
  const card = useRef<HTMLDivElement>(null);
  const q = p.questions[step];
  const last = step === p.questions.length - 1;
  const answered = (chosen[step]?.length ?? 0) > 0 || (free[step] ?? "").trim() !== "";
  const send = () => {
    if (sent) return;
    const answers: Record<string, string> = {};
    p.questions.forEach((question, k) => {
      const parts = [...(chosen[k] ?? []), free[k] ?? ""].map((s) => s.trim()).filter(Boolean);
      if (parts.length) answers[question.question] = parts.join(", ");
    });
    set_sent(true);
    void handleAnswerQuestions(event.sessionId, p.requestId, answers);
  };
  const forward = () => (last ? send() : set_step(step + 1));
  const pick = (label: string) =>
    set_chosen((c) => {
      const now = c[step] ?? [];
      if (!q.multiSelect) return { ...c, [step]: [label] };
      return { ...c, [step]: now.includes(label) ? now.filter((l) => l !== label) : [...now, label] };
    });
  const answers_of = () => Array.from(card.current?.querySelectorAll<HTMLElement>(".choices input, textarea") ?? []);

  // the first answer takes the focus once; after a step it follows the card
  const focused_once = useRef(false);
  useEffect(() => {
    const el = card.current;
    if (!el || !active) return;
    const inside = el.contains(document.activeElement) || document.activeElement === document.body;
    if (focused_once.current && !inside) return;
    focused_once.current = true;
    answers_of()[0]?.focus();
  }, [step, active]);

  const on_key = (e: KeyboardEvent) => {
    if (sent || e.nativeEvent.isComposing) return;
    const target = e.target as HTMLElement;
    const in_text = target.tagName === "TEXTAREA";
    const plain = !e.metaKey && !e.ctrlKey && !e.altKey && !e.shiftKey;
    if (e.key === "Enter" && (e.metaKey || e.ctrlKey) && !e.altKey) {
      e.preventDefault();
      forward();
      return;
    }
    if (target.tagName === "BUTTON") return;
    if (e.key === "Enter" && plain) {
      e.preventDefault();
      if (answered) forward();
      return;
    }
    if (!plain || in_text) {
      // Up in a one-line answer field goes back to the choices
      if (in_text && plain && e.key === "ArrowUp" && !(target as HTMLTextAreaElement).value.slice(0, (target as HTMLTextAreaElement).selectionStart).includes("\n")) {
        const all = answers_of();
        const k = all.indexOf(target);
        if (k > 0) {
          e.preventDefault();
          all[k - 1].focus();
        }
      }
      return;
    }
    if (/^[1-9]$/.test(e.key)) {
      const option = q.options[Number(e.key) - 1];
      if (!option) return;
      e.preventDefault();
      pick(option.label);
      answers_of()[Number(e.key) - 1]?.focus();
    } else if (e.key === "ArrowLeft") {
      e.preventDefault();
      if (step > 0) set_step(step - 1);
    } else if (e.key === "ArrowRight") {
      e.preventDefault();
      if (answered && !last) set_step(step + 1);
    } else if (e.key === "ArrowUp" || e.key === "ArrowDown") {
      // moves between the answers without choosing (a radio would choose)
      e.preventDefault();
      const all = answers_of();
      const k = all.indexOf(target);
      all[Math.max(0, Math.min(all.length - 1, k + (e.key === "ArrowUp" ? -1 : 1)))]?.focus();
    }
  };

  if (!q) return null;
  return (
    <div className="card questions" role="group" aria-label="Questions" ref={card} onKeyDown={on_key}>
      {p.questions.length > 1 && (
        <div className="progress">
          Question {step + 1} of {p.questions.length}
        </div>
      )}
      <div className="question">{q.question}</div>
      <div className="choices" role={q.multiSelect ? "group" : "radiogroup"}>
        {q.options.map((o) => (
          <label key={o.label} className="choice">
            <input type={q.multiSelect ? "checkbox" : "radio"} name={`${p.requestId}-${step}`} checked={(chosen[step] ?? []).includes(o.label)} disabled={sent} onChange={() => pick(o.label)} />
            <span className="label">{o.label}</span>
            {o.description && <span className="desc">{o.description}</span>}
            {o.preview && <pre className="preview">{o.preview}</pre>}
          </label>
        ))}
      </div>
      {q.freeText && (
        <textarea
          aria-label="Another answer"
          placeholder="Something else…"
          rows={1}
          disabled={sent}
          value={free[step] ?? ""}
          onChange={(e) => {
            const el = e.target;
            set_free((f) => ({ ...f, [step]: el.value }));
            el.style.height = "auto";
            el.style.height = `${el.scrollHeight}px`;
          }}
        />
      )}
      <div className="buttons">
        {step > 0 && (
          <button type="button" disabled={sent} onClick={() => set_step(step - 1)}>
            Previous
          </button>
        )}
        <button type="button" disabled={sent} onClick={forward}>
          Skip
        </button>
        {last ? (
          <button type="button" className="primary" disabled={sent} onClick={send}>
            Send
          </button>
        ) : (
          <button type="button" className="primary" disabled={sent} onClick={() => set_step(step + 1)}>
            Next
          </button>
        )}
      </div>
    </div>
  );
};
