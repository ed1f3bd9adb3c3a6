// Languages the highlighter knows, and the aliases agents write.
export const LANGUAGES = new Set(["typescript", "tsx", "javascript", "jsx", "python", "json", "css", "html", "markdown", "yaml", "bash", "rust", "go", "sql", "toml", "cpp"]);
export const ALIASES: Readonly<Record<string, string>> = { ts: "typescript", js: "javascript", sh: "bash", shell: "bash", zsh: "bash", py: "python", yml: "yaml", md: "markdown", rs: "rust", "c++": "cpp" };

export const language_of = (raw: string | undefined) => {
  const name = (raw ?? "").trim().toLowerCase() || "text";
  return ALIASES[name] ?? name;
};
