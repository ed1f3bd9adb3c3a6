// Addresses the settings page opens in the default browser, kept in one
// place so a move of the project's pages is one edit.

// the transcription models live on this hub; the back end downloads from the same host
const MODEL_HUB = "https://huggingface.co";
export const model_page = (repo: string) => `${MODEL_HUB}/${repo}`;

const PROJECT = "https://github.com/tolk-dev/tolk";

export const SUPPORT = {
  text: "A star or a sponsorship keeps the project going.",
  links: [
    { label: "Project page", url: PROJECT },
    { label: "Sponsor", url: "https://github.com/sponsors/tolk-dev" },
  ],
} as const;

export const FEEDBACK = {
  text: "Something broken, or missing?",
  links: [
    { label: "Report an issue", url: `${PROJECT}/issues/new` },
    { label: "Contact", url: "mailto:hello@tolk.dev" },
  ],
} as const;

export const CREDITS = "Built with GTK, WebKitGTK, asio, nlohmann/json, whisper.cpp, React and Vite.";
