// A rendered table's cells as Markdown, CSV or TSV text for the clipboard.
export type TableFormat = "markdown" | "csv" | "tsv";

const cell_text = (text: string) => text.trim().replace(/\s+/g, " ");

export const table_text = (rows: readonly (readonly string[])[], format: TableFormat): string => {
  const cells = rows.map((r) => r.map(cell_text));
  if (format === "markdown") {
    const line = (r: readonly string[]) => `| ${r.map((c) => c.replace(/\|/g, "\\|")).join(" | ")} |`;
    const out = cells.map(line);
    if (cells.length > 0) out.splice(1, 0, line(cells[0].map(() => "---")));
    return out.join("\n");
  }
  const sep = format === "csv" ? "," : "\t";
  const field = (c: string) => (c.includes('"') || c.includes("\n") || c.includes(sep) ? `"${c.replace(/"/g, '""')}"` : c);
  return cells.map((r) => r.map(field).join(sep)).join("\n");
};

/** The text of each cell of a table element, row by row. */
export const table_rows = (table: HTMLTableElement): string[][] => [...table.rows].map((row) => [...row.cells].map((c) => c.textContent ?? ""));
