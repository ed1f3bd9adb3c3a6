// The composer's dictation: record, show the level, transcribe on the back
// end, append the text to the draft of the session it was started for.
import "./dictation.css";
import { useEffect, useRef, useState } from "react";
import { FolderOpen, LoaderCircle, Mic, RotateCcw, Square, X } from "lucide-react";
import { reveal } from "../core/bridge";
import { play_sound } from "../core/sounds";
import { invoke } from "../core/commands";
import { SESSION, setError } from "../core/session";
import { error_text } from "../core/bridge";
import { create_store, useStore } from "../core/store";
import { get_bindings, hint_parts, register_shortcut } from "../app/shortcuts";
import { openSettingsOn } from "../settings/settings-state";
import type { TranscribeOutcome } from "../settings/transcription-types";
import { bar_heights, BARS, next_level, not_ready_text, outcome_effect, PERMISSION_TEXT } from "./dictation-rules";

// What the button says while no model can record; read when the button shows and when the pointer comes.
const NOT_READY = create_store<string | null>(null);
const read_readiness = () =>
  void invoke("transcription_status", {})
    .then((s) => NOT_READY.set(not_ready_text(s)))
    .catch(() => {});

// the microphone level is asked this often while recording
export const LEVEL_POLL_MS = 50;

type Dictation = Readonly<{ state: "idle" | "recording" | "transcribing"; level: number; saved: string | null; target: string | null }>;
export const DICTATION = create_store<Dictation>({ state: "idle", level: 0, saved: null, target: null });
const set = (fields: Partial<Dictation>) => DICTATION.set((d) => ({ ...d, ...fields }));
let busy = false;

// The composer's draft functions, handed in by the composer (which imports this module).
export const dictation_hooks: { append: (target: string | null, text: string) => void; focus: () => void } = { append: () => {}, focus: () => {} };

const play = (name: "dictation-start" | "dictation-stop") => play_sound(name);

const guarded = async (work: () => Promise<void>) => {
  if (busy) return;
  busy = true;
  try {
    await work();
  } finally {
    busy = false;
  }
};

const apply_outcome = (o: TranscribeOutcome) => {
  const effect = outcome_effect(o);
  if (effect.saved !== undefined) set({ saved: effect.saved });
  if (effect.message) setError(effect.message);
  if (effect.openModels) openSettingsOn("transcription");
  if (effect.text !== null) {
    play("dictation-stop");
    const target = DICTATION.get().target;
    dictation_hooks.append(target, effect.text);
    if (SESSION.get().selectedSessionId === target) dictation_hooks.focus();
  }
};

export const startDictation = () =>
  guarded(async () => {
    setError(null);
    try {
      const refusal = await invoke("start_transcription", {});
      if (refusal?.kind === "needsModel") return openSettingsOn("transcription");
      if (refusal?.kind === "needsPermission") return setError(PERMISSION_TEXT);
      set({ state: "recording", level: 0, saved: null, target: SESSION.get().selectedSessionId });
      play("dictation-start");
    } catch (error) {
      console.error("could not start recording", error);
      setError(error_text(error));
    }
  });

export const stopDictation = () =>
  guarded(async () => {
    set({ state: "transcribing" });
    try {
      apply_outcome(await invoke("stop_transcription", {}));
    } catch (error) {
      console.error("transcription failed", error);
      setError(error_text(error));
    } finally {
      set({ state: "idle", level: 0 });
    }
  });

export const retryDictation = () =>
  guarded(async () => {
    const path = DICTATION.get().saved;
    if (!path) return;
    setError(null);
    set({ state: "transcribing" });
    try {
      apply_outcome(await invoke("retry_transcription", { path }));
    } catch (error) {
      console.error("retrying the transcription failed", error);
      set({ saved: null });
      setError(error_text(error));
    } finally {
      set({ state: "idle", level: 0 });
    }
  });

export const cancelDictation = () =>
  guarded(async () => {
    set({ state: "idle", level: 0 });
    setError(null);
    await invoke("cancel_transcription", {}).catch(() => {});
  });

export const toggleDictation = () => {
  const { state } = DICTATION.get();
  if (state === "idle") return startDictation();
  if (state === "recording") return stopDictation();
};

/** Escape while recording discards it; returns whether it did. */
export const useDictationEscape = () => {
  useEffect(() => {
    const on_key = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented || e.metaKey || e.ctrlKey || e.altKey || e.shiftKey) return;
      if (DICTATION.get().state !== "recording") return;
      e.preventDefault();
      void cancelDictation();
    };
    // capture: the recording goes before menus and queued prompts
    document.addEventListener("keydown", on_key, true);
    return () => document.removeEventListener("keydown", on_key, true);
  }, []);
};

const LevelMeter = () => {
  const [shown, set_shown] = useState(0);
  const reported = useRef(0);
  useEffect(() => {
    const timer = setInterval(() => {
      invoke("transcription_level", {})
        .then((l) => (reported.current = l))
        .catch(() => {});
    }, LEVEL_POLL_MS);
    let frame = 0;
    const tick = () => {
      set_shown((s) => next_level(s, reported.current));
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => {
      clearInterval(timer);
      cancelAnimationFrame(frame);
    };
  }, []);
  return (
    <span className="level-meter" role="meter" aria-label="Microphone level" aria-valuemin={0} aria-valuemax={1} aria-valuenow={Number(shown.toFixed(2))}>
      {bar_heights(shown).map((h, k) => (
        <span key={k} className="level-bar" style={{ height: `${(h * 100).toFixed(1)}%` }} data-bar={k < BARS ? k : undefined} />
      ))}
    </span>
  );
};

const keys_text = () => hint_parts(get_bindings(), ["dictate"]).map((p) => p.join("+")).join(" / ");

export const DictationButton = () => {
  const { state, saved } = useStore(DICTATION);
  const not_ready = useStore(NOT_READY);
  useEffect(() => register_shortcut("dictate", () => void toggleDictation(), { platformOnly: true }), []);
  useEffect(read_readiness, []);
  if (state === "transcribing")
    return (
      <span className="dictation" role="status" aria-label="Transcribing">
        <LoaderCircle size={14} className="spin" aria-hidden />
      </span>
    );
  if (state === "recording")
    return (
      <span className="dictation recording">
        <LevelMeter />
        <button type="button" className="icon-button" aria-label="Discard recording" title="Discard (esc)" onClick={() => void cancelDictation()}>
          <X size={14} aria-hidden />
        </button>
        <button type="button" className="icon-button" aria-label="Stop and transcribe" title={`Stop and transcribe (${keys_text()})`} onClick={() => void stopDictation()}>
          <Square size={12} aria-hidden />
        </button>
      </span>
    );
  return (
    <span className="dictation">
      {saved && (
        <>
          <button type="button" className="icon-button" aria-label="Show the recording" title="Show the recording" onClick={() => void reveal(saved)}>
            <FolderOpen size={14} aria-hidden />
          </button>
          <button type="button" className="icon-button" aria-label="Transcribe the recording again" title="Transcribe again" onClick={() => void retryDictation()}>
            <RotateCcw size={14} aria-hidden />
          </button>
        </>
      )}
      <button
        type="button"
        className={not_ready ? "icon-button not-ready" : "icon-button"}
        aria-label="Dictate"
        aria-description={not_ready ?? undefined}
        title={not_ready ?? `Dictate (${keys_text()})`}
        onPointerEnter={read_readiness}
        onClick={() => void startDictation()}
      >
        <Mic size={14} aria-hidden />
      </button>
    </span>
  );
};
