// Linear's attachments, fetched through the back end (the page cannot send
// the key): a cache by address, bounded by the data's size.
import { invoke } from "../core/commands";
import { GENERATION } from "./issue-store";
import type { IssueAsset } from "./issue-rules";

export const UPLOAD_ORIGIN = "https://uploads.linear.app";
// data URLs of images run to megabytes: the cache holds this many characters
export const ASSET_BUDGET = 32 * 2 ** 20;

type Entry = { asset: IssueAsset | null; generation: number; weight: number };
const ASSETS = new Map<string, Entry>();
const pending = new Map<string, Promise<IssueAsset | null>>();

export const is_upload = (url: string) => url.startsWith(`${UPLOAD_ORIGIN}/`);

const trim = () => {
  let total = [...ASSETS.values()].reduce((n, e) => n + e.weight, 0);
  for (const [key, e] of ASSETS) {
    if (total <= ASSET_BUDGET || ASSETS.size <= 1) break;
    ASSETS.delete(key);
    total -= e.weight;
  }
};

export const fetch_asset = (url: string): Promise<IssueAsset | null> => {
  const hit = ASSETS.get(url);
  if (hit && hit.generation === GENERATION.get()) {
    ASSETS.delete(url);
    ASSETS.set(url, hit);
    return Promise.resolve(hit.asset);
  }
  const running = pending.get(url);
  if (running) return running;
  const generation = GENERATION.get();
  const call = invoke("fetch_issue_asset", { url })
    .then((a) => a as IssueAsset | null)
    .catch(() => null)
    .then((asset) => {
      pending.delete(url);
      ASSETS.set(url, { asset, generation, weight: (asset?.dataUrl.length ?? 0) + 1 });
      trim();
      return asset;
    });
  pending.set(url, call);
  return call;
};

/** "812 B", "1.5 KB", "2 MB": thousands, one decimal, a trailing ".0" dropped. */
export const size_label = (bytes: number) => {
  const one = (n: number) => n.toFixed(1).replace(/\.0$/, "");
  if (bytes < 1000) return `${bytes} B`;
  if (bytes < 1_000_000) return `${one(bytes / 1000)} KB`;
  return `${one(bytes / 1_000_000)} MB`;
};

export type Segment = Readonly<{ kind: "text"; text: string } | { kind: "image" | "file"; url: string; name: string }>;

// an attachment Linear puts on a line of its own: ![name](url) or [name](url)
const ATTACHMENT_LINE = /^\s*(!?)\[([^\]]*)\]\(([^)\s]+)\)\s*$/;

/** The description cut at lines that are only an upload, so those render as attachments. */
export const description_segments = (text: string): Segment[] => {
  const out: Segment[] = [];
  let buffer: string[] = [];
  const flush = () => {
    if (buffer.join("").trim() !== "") out.push({ kind: "text", text: buffer.join("\n") });
    buffer = [];
  };
  for (const line of text.split("\n")) {
    const m = ATTACHMENT_LINE.exec(line);
    if (m && is_upload(m[3])) {
      flush();
      out.push({ kind: m[1] ? "image" : "file", url: m[3], name: m[2] || m[3] });
    } else buffer.push(line);
  }
  flush();
  return out;
};
