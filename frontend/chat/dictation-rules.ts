// What a transcription outcome does, and the level meter's bar heights:
// pure, so the table of outcomes is tested without a microphone.
import type { TranscribeOutcome, TranscriptionStatus } from "../settings/transcription-types";

/** Why the dictation button cannot record yet, for its tooltip; null once a model is installed. */
export const not_ready_text = (s: Pick<TranscriptionStatus, "installed" | "models">): string | null => {
  if (s.installed.length > 0) return null;
  return s.models.every((m) => m.unavailable)
    ? "Dictation needs a speech model, and this build can download none: one put in place by hand shows in Settings › Transcription"
    : "Dictation needs a speech model: download one in Settings › Transcription";
};

export type OutcomeEffect = Readonly<{
  text: string | null;
  message: string | null;
  /** the recording to keep for a retry; undefined leaves the saved one as it is */
  saved: string | null | undefined;
  openModels: boolean;
}>;

// the sound settings of the desktop in use: GNOME, KDE and the rest each name theirs
const MIC_HELP = "your desktop's sound settings";

export const outcome_effect = (o: TranscribeOutcome): OutcomeEffect => {
  switch (o.kind) {
    case "text":
      return { text: o.value, message: null, saved: null, openModels: false };
    case "needsModel":
      return { text: null, message: null, saved: o.value?.audioPath ?? undefined, openModels: true };
    case "noAudio":
      return { text: null, message: `No sound was recorded. Check microphone access in ${MIC_HELP}.`, saved: undefined, openModels: false };
    case "empty":
      return { text: null, message: "Nothing was said.", saved: null, openModels: false };
    case "failed": {
      const path = o.value.audioPath ?? null;
      return path
        ? { text: null, message: `Transcription failed: ${o.value.message}`, saved: path, openModels: false }
        : { text: null, message: `Transcription failed, and the recording could not be saved: ${o.value.message}`, saved: undefined, openModels: false };
    }
  }
};

export const PERMISSION_TEXT = `Tolk needs microphone access. Turn it on in ${MIC_HELP}.`;

export const BARS = 9;
// the outer bars move less than the middle one
const OUTER = 0.45;
// a bar never falls below this share of the meter's height
const FLOOR = 0.18;
// speech rarely reaches full scale: the reported level is boosted before display
export const LEVEL_GAIN = 1.6;
// the shown level falls by this share of the difference per frame
export const FALL = 0.25;

export const bar_profile = (k: number) => {
  const mid = (BARS - 1) / 2;
  return 1 - ((1 - OUTER) * Math.abs(k - mid)) / mid;
};

export const bar_heights = (level: number) => Array.from({ length: BARS }, (_, k) => FLOOR + (1 - FLOOR) * level * bar_profile(k));

/** The next shown level: rises at once, falls gradually. */
export const next_level = (shown: number, reported: number) => {
  const target = Math.min(1, reported * LEVEL_GAIN);
  return target >= shown ? target : shown - (shown - target) * FALL;
};
