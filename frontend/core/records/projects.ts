// The projects and their branches as the back end lists them.
/** lastSelected: an RFC 3339 time, as the back end's projects.json keeps it */
export type Project = Readonly<{ path: string; name: string; space: string | null; lastSelected: string }>;
export type BranchList = Readonly<{ branches: readonly string[]; current: string | null; defaultBase: string | null; dirty: number }>;
