export const CLAUDE = {};
export const PI = {};
