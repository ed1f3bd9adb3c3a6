// File icons of material-icon-theme: its manifest's file-name and extension
// tables, read at build time; the icons themselves are served at
// /file-icons/<name>.svg (scripts/file-icons.ts).
import { fileExtensions, fileNames } from "material-icon-theme/dist/material-icons.json";

// Maps, not objects: a file named "constructor" must not find a prototype's member.
const NAMES: ReadonlyMap<string, string> = new Map(Object.entries(fileNames as Record<string, string>));
const EXTENSIONS: ReadonlyMap<string, string> = new Map(Object.entries(fileExtensions as Record<string, string>));

/**
 * The icon name for a path: its base name as it stands, then lower-cased;
 * the extension after its first ".", then after its last (case-sensitive);
 * then html, typescript or javascript by the ending; else "file".
 */
export const file_icon_name = (path: string, directory = false): string => {
  if (directory) return "folder";
  const base = path.slice(path.lastIndexOf("/") + 1);
  const named = NAMES.get(base) ?? NAMES.get(base.toLowerCase());
  if (named) return named;
  const first = base.indexOf(".");
  const by_extension = first < 0 ? undefined : (EXTENSIONS.get(base.slice(first + 1)) ?? EXTENSIONS.get(base.slice(base.lastIndexOf(".") + 1)));
  if (by_extension) return by_extension;
  if (base.endsWith(".html")) return "html";
  if (base.endsWith(".ts")) return "typescript";
  if (base.endsWith(".js")) return "javascript";
  return "file";
};

export const file_icon_url = (path: string, directory = false) => `/file-icons/${file_icon_name(path, directory)}.svg`;
