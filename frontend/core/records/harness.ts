// What an agent offers the composer, as the back end lists it.
export type SlashCommand = Readonly<{ name: string; description: string; argumentHint: string | null; aliases: readonly string[] }>;
