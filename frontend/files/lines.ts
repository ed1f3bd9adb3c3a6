/** A text's lines, without the empty one after a final line break. */
export const split_lines = (text: string) => {
  if (text === "") return [];
  const lines = text.split("\n");
  if (lines.length > 1 && lines[lines.length - 1] === "") lines.pop();
  return lines;
};
