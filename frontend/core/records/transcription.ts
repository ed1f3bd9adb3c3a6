// The speech-to-text records of the back end.
export type StartRefusal = Readonly<{ kind: "needsModel" | "needsPermission" }>;
export type TranscribeOutcome =
  | Readonly<{ kind: "text"; value: string }>
  | Readonly<{ kind: "needsModel"; value: { audioPath?: string | null } }>
  | Readonly<{ kind: "noAudio" }>
  | Readonly<{ kind: "empty" }>
  | Readonly<{ kind: "failed"; value: { message: string; audioPath?: string | null } }>;
/** why this build cannot offer a model: no loader for its family, or no pinned file to verify a download against */
export type ModelUnavailable = Readonly<{ kind: "notSupported" | "notDownloadable"; reason: string }>;
export type TranscriptionModel = Readonly<{
  id: string;
  name: string;
  description: string;
  repo: string;
  sizeBytes: number;
  languages: string;
  speed: number;
  accuracy: number;
  unavailable?: ModelUnavailable | null;
}>;
export type InputDevice = Readonly<{ name: string }>;
export type TranscriptionStatus = Readonly<{
  models: readonly TranscriptionModel[];
  installed: readonly string[];
  selectedModel?: string | null;
  recommended: string;
  devices: readonly InputDevice[];
  /** why no device could be listed, when the list could not be read */
  devicesError?: string | null;
  selectedDevice?: string | null;
  muteWhileRecording: boolean;
  ready: boolean;
}>;
export type DownloadProgress = Readonly<{ modelId: string; received: number; total: number; error?: string | null; cancelled: boolean }>;
