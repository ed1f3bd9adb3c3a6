// The settings page that covers the window (not built yet: draws nothing).
export const SettingsPage = (_props: { onClose: () => void }) => null;
