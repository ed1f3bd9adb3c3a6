// The composer's rich text field: a content-editable element whose plain
// text is the draft. Mentions, session tags and issue keys are drawn as
// chips standing for their full text; the token under the caret stays raw
// so it can be edited. The element's children are ours, not React's.
import { forwardRef, useImperativeHandle, useLayoutEffect, useRef, type KeyboardEvent } from "react";
import { chip_label } from "./composer-rules";
import { file_icon_url } from "./file-icons";
import { join_issue_titles, tokenize_prompt, type Token } from "./tokens";

export type EditorHandle = Readonly<{ focus: (caret?: number) => void; caret: () => number; selection: () => readonly [number, number] }>;

type Props = Readonly<{
  value: string;
  /** where the caret goes after the next draw; each new object is used once */
  caret: { at: number } | null;
  placeholder: string;
  maxLines: number;
  issueTitle: (key: string) => string | undefined;
  onChange: (text: string, caret: number) => void;
  onCaret: (caret: number) => void;
  onKeyDown: (e: KeyboardEvent<HTMLDivElement>) => void;
  onPaste: (text: string, selection: readonly [number, number]) => void;
  onDropText: (text: string, caret: number) => void;
  onUndo: (redo: boolean) => void;
}>;

const CHIP_KINDS = new Set(["mention", "session", "issue"]);

const raw_of = (node: Node): string | null => (node instanceof HTMLElement && node.dataset.raw !== undefined ? node.dataset.raw : null);
const is_sentinel = (node: Node) => node instanceof HTMLElement && node.dataset.end !== undefined;

const length_of = (node: Node): number => {
  if (node.nodeType === Node.TEXT_NODE) return (node as Text).data.length;
  const raw = raw_of(node);
  if (raw !== null) return raw.length;
  if (node.nodeName === "BR") return is_sentinel(node) ? 0 : 1;
  let n = 0;
  for (const child of node.childNodes) n += length_of(child);
  return n;
};

/** The field's text: a chip counts as the text it stands for. */
export const read_text = (root: Node): string => {
  let out = "";
  const walk = (node: Node) => {
    if (node.nodeType === Node.TEXT_NODE) {
      out += (node as Text).data;
      return;
    }
    const raw = raw_of(node);
    if (raw !== null) {
      out += raw;
      return;
    }
    if (node.nodeName === "BR") {
      if (!is_sentinel(node)) out += "\n";
      return;
    }
    // a block the browser slipped in starts a line
    if (node !== root && (node.nodeName === "DIV" || node.nodeName === "P") && out !== "" && !out.endsWith("\n")) out += "\n";
    for (const child of node.childNodes) walk(child);
  };
  walk(root);
  return out;
};

const offset_of = (root: Node, target: Node, offset: number): number => {
  let total = 0;
  let found = false;
  const walk = (node: Node) => {
    if (found) return;
    if (node === target) {
      found = true;
      if (node.nodeType === Node.TEXT_NODE) total += offset;
      else if (raw_of(node) !== null) total += offset > 0 ? length_of(node) : 0;
      else for (let k = 0; k < offset && k < node.childNodes.length; k++) total += length_of(node.childNodes[k]);
      return;
    }
    if (node !== root && (node.nodeType === Node.TEXT_NODE || raw_of(node) !== null || node.nodeName === "BR")) {
      if (raw_of(node) !== null && node.contains(target)) {
        found = true;
        total += length_of(node);
        return;
      }
      total += length_of(node);
      return;
    }
    for (const child of node.childNodes) walk(child);
  };
  walk(root);
  return total;
};

const place = (root: HTMLElement, offset: number) => {
  const selection = window.getSelection();
  if (!selection) return;
  const range = document.createRange();
  let rest = offset;
  for (const child of root.childNodes) {
    if (is_sentinel(child)) break;
    const len = length_of(child);
    if (raw_of(child) !== null) {
      if (rest === 0) {
        range.setStartBefore(child);
        break;
      }
      rest -= len;
      if (rest === 0) {
        range.setStartAfter(child);
        rest = -1;
        break;
      }
      continue;
    }
    const text = child.nodeType === Node.TEXT_NODE ? child : child.firstChild;
    if (rest <= len && text) {
      range.setStart(text, rest);
      rest = -1;
      break;
    }
    rest -= len;
  }
  if (rest >= 0 && range.startContainer === document) {
    const sentinel = root.lastChild;
    if (sentinel) range.setStartBefore(sentinel);
    else range.setStart(root, 0);
  }
  range.collapse(true);
  selection.removeAllRanges();
  selection.addRange(range);
};

const chip_text = (token: Token): string => {
  if (token.kind === "mention") return chip_label((token.inner ?? "").split("/").filter(Boolean).pop() ?? token.inner ?? "", 40);
  if (token.kind === "session") return chip_label(token.inner ?? "", 40);
  // a joined token's inner is the key, a space and the title; a key alone shows as itself
  const at = (token.inner ?? "").indexOf(" ");
  return chip_label(at > 0 ? `#${token.inner!.slice(at + 1)}` : token.text, 29);
};

// The title written after a picked issue's key belongs to its chip; drawn
// apart it showed a second time beside the chip.
const tokens_of = (text: string, issue_title: (key: string) => string | undefined) => join_issue_titles(tokenize_prompt(text), issue_title);

const draw = (root: HTMLElement, text: string, raw_at: number | null, issue_title: (key: string) => string | undefined) => {
  const tokens = tokens_of(text, issue_title);
  const frag = document.createDocumentFragment();
  let at = 0;
  for (const token of tokens) {
    const start = at;
    at += token.text.length;
    const under_caret = raw_at !== null && raw_at >= start && raw_at <= at;
    if (CHIP_KINDS.has(token.kind) && !under_caret) {
      const chip = document.createElement("span");
      chip.className = `chip tok-${token.kind}`;
      chip.contentEditable = "false";
      chip.dataset.raw = token.text;
      chip.title = token.inner ?? token.text;
      if (token.kind === "mention") {
        const icon = document.createElement("img");
        icon.src = file_icon_url(token.inner ?? "");
        icon.alt = "";
        icon.className = "file-icon";
        chip.append(icon);
      }
      chip.append(chip_text(token));
      frag.append(chip);
      continue;
    }
    if (token.kind === "text" || token.kind === "url" || CHIP_KINDS.has(token.kind)) {
      frag.append(document.createTextNode(token.text));
      continue;
    }
    const span = document.createElement("span");
    span.className = `tok-${token.kind}`;
    span.textContent = token.text;
    frag.append(span);
  }
  const end = document.createElement("br");
  end.dataset.end = "";
  frag.append(end);
  root.replaceChildren(frag);
};

export const Editor = forwardRef<EditorHandle, Props>((props, ref) => {
  const root = useRef<HTMLDivElement>(null);
  const drawn = useRef<string | null>(null);
  const composing = useRef(false);
  const focused = useRef(false);
  const latest = useRef(props);
  latest.current = props;

  const caret_now = (): number => {
    const el = root.current;
    const selection = window.getSelection();
    if (!el || !selection || selection.rangeCount === 0 || !el.contains(selection.focusNode)) return latest.current.value.length;
    return offset_of(el, selection.focusNode!, selection.focusOffset);
  };
  const selection_now = (): readonly [number, number] => {
    const el = root.current;
    const selection = window.getSelection();
    if (!el || !selection || selection.rangeCount === 0 || !el.contains(selection.anchorNode)) return [latest.current.value.length, latest.current.value.length];
    const a = offset_of(el, selection.anchorNode!, selection.anchorOffset);
    const b = offset_of(el, selection.focusNode!, selection.focusOffset);
    return [Math.min(a, b), Math.max(a, b)];
  };

  const redraw = (caret: number | null) => {
    const el = root.current;
    if (!el || composing.current) return;
    const raw_at = focused.current ? caret : null;
    const raw_token = raw_at === null ? "none" : String(token_index(latest.current.value, raw_at, latest.current.issueTitle));
    const signature = `${raw_token}\u0000${latest.current.value}`;
    if (drawn.current !== signature || read_text(el) !== latest.current.value) {
      draw(el, latest.current.value, raw_at, latest.current.issueTitle);
      drawn.current = signature;
      if (focused.current && caret !== null) place(el, Math.min(caret, latest.current.value.length));
    }
  };

  useImperativeHandle(ref, () => ({
    focus: (caret) => {
      const el = root.current;
      if (!el) return;
      el.focus();
      focused.current = true;
      const at = caret ?? latest.current.value.length;
      drawn.current = null;
      redraw(at);
      place(el, at);
    },
    caret: caret_now,
    selection: selection_now,
  }));

  const consumed = useRef<object | null>(null);
  useLayoutEffect(() => {
    const el = root.current;
    if (!el) return;
    if (props.caret && props.caret !== consumed.current) {
      consumed.current = props.caret;
      const at = Math.min(props.caret.at, props.value.length);
      redraw(at);
      if (focused.current) place(el, at);
      return;
    }
    redraw(focused.current && document.activeElement === el ? caret_now() : null);
  });

  const changed = () => {
    const el = root.current;
    if (!el || composing.current) return;
    const text = read_text(el);
    const caret = caret_now();
    latest.current.onChange(text, caret);
  };

  const on_select = () => {
    const el = root.current;
    if (!el || composing.current || document.activeElement !== el) return;
    const caret = caret_now();
    latest.current.onCaret(caret);
    redraw(caret);
  };

  return (
    <div
      ref={root}
      className="editor"
      role="textbox"
      aria-multiline="true"
      aria-label={props.placeholder}
      data-placeholder={props.placeholder}
      data-empty={props.value === "" ? "" : undefined}
      contentEditable
      suppressContentEditableWarning
      spellCheck
      style={{ maxHeight: `calc(${props.maxLines} * 1.5em + 4px)` }}
      onInput={changed}
      onKeyUp={on_select}
      onMouseUp={on_select}
      onFocus={() => {
        focused.current = true;
        on_select();
      }}
      onBlur={() => {
        focused.current = false;
        drawn.current = null;
        redraw(null);
      }}
      onCompositionStart={() => {
        composing.current = true;
      }}
      onCompositionEnd={() => {
        composing.current = false;
        changed();
      }}
      onBeforeInput={(e) => {
        const type = (e.nativeEvent as InputEvent).inputType;
        if (type === "historyUndo" || type === "historyRedo") {
          e.preventDefault();
          latest.current.onUndo(type === "historyRedo");
        } else if (type === "insertParagraph" || type === "insertLineBreak") {
          // line breaks are written by the key handler as plain "\n"
          e.preventDefault();
        }
      }}
      onKeyDown={(e) => {
        if (composing.current || e.nativeEvent.isComposing) return;
        if ((e.metaKey || e.ctrlKey) && !e.altKey && e.key.toLowerCase() === "z") {
          e.preventDefault();
          latest.current.onUndo(e.shiftKey);
          return;
        }
        latest.current.onKeyDown(e);
      }}
      onPaste={(e) => {
        e.preventDefault();
        latest.current.onPaste(e.clipboardData.getData("text/plain"), selection_now());
      }}
      onDrop={(e) => {
        const text = e.dataTransfer.getData("text/plain");
        e.preventDefault();
        if (text && e.dataTransfer.files.length === 0) latest.current.onDropText(text, caret_now());
      }}
    />
  );
});

const token_index = (text: string, caret: number, issue_title: (key: string) => string | undefined) => {
  let at = 0;
  const tokens = tokens_of(text, issue_title);
  for (let k = 0; k < tokens.length; k++) {
    const end = at + tokens[k].text.length;
    if (caret >= at && caret <= end && CHIP_KINDS.has(tokens[k].kind)) return k;
    at = end;
  }
  return -1;
};
