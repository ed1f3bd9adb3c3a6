// The speech-to-text records live with the back end's other records.
export type { StartRefusal, TranscribeOutcome, TranscriptionModel, ModelUnavailable, InputDevice, TranscriptionStatus, DownloadProgress } from "../core/records/transcription";
