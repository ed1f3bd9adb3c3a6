// What a click on an address or a file link does, the "Open this link?"
// dialog, and the image strip with its viewer.
import { useEffect, useState, type MouseEvent, type ReactNode } from "react";
import { Dialog } from "radix-ui";
import { ChevronLeft, ChevronRight, X } from "lucide-react";
import { asset_url, error_text, listen, open_url_or_fail } from "../core/bridge";
import type { ImageRef } from "../core/events";
import { create_store, useStore } from "../core/store";
import { resolve_path } from "./tokens";

const PENDING_LINK = create_store<string | null>(null);
// A link the default browser could not take, with the desktop's reason.
const FAILED_LINK = create_store<Readonly<{ href: string; reason: string }> | null>(null);

/** Command/Control opens at once; a plain click asks first. */
export const open_link = (href: string, e?: { metaKey: boolean; ctrlKey: boolean }) => {
  if (e && (e.metaKey || e.ctrlKey)) void open_outside(href);
  else PENDING_LINK.set(href);
};

/**
 * Every address the app opens outside goes this way: when the desktop
 * cannot open it, "Couldn't open this link" says why and offers a copy.
 */
export const open_outside = (href: string) =>
  open_url_or_fail(href).then(
    () => {},
    (error: unknown) => {
      console.error("[link]", error);
      FAILED_LINK.set({ href, reason: error_text(error) });
    },
  );

// A link the page itself followed (a new window, a held Ctrl) that the shell could not open.
void listen<{ url: string; reason: string }>("shell:open_url_failed", (m) => {
  if (m.payload?.url) FAILED_LINK.set({ href: m.payload.url, reason: m.payload.reason ?? "" });
});

/** Says that the default browser did not open a link, and offers to copy it. */
const FailedLinkDialog = () => {
  const failed = useStore(FAILED_LINK);
  const close = () => FAILED_LINK.set(null);
  return (
    <Dialog.Root open={failed !== null} onOpenChange={(o) => !o && close()}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="dialog">
          <Dialog.Title>Couldn't open this link</Dialog.Title>
          <Dialog.Description>The default browser did not take it{failed?.reason ? ` (${failed.reason})` : ""}. Copy it and open it yourself.</Dialog.Description>
          <div className="link-target">{failed?.href}</div>
          <div className="buttons">
            <Dialog.Close asChild>
              <button type="button">Close</button>
            </Dialog.Close>
            <button
              type="button"
              className="primary"
              onClick={() => {
                if (failed) void navigator.clipboard?.writeText(failed.href).catch(() => {});
                close();
              }}
            >
              Copy link
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
};

/** An issue a message carries, as the back end records it. */
export type IssueLink = Readonly<{ identifier: string; url: string | null }>;
let issue_opener: (issue: IssueLink) => void = () => {};
/** The layout's answer to an issue clicked in the chat: its panel. */
export const set_issue_link_handler = (fn: (issue: IssueLink) => void) => {
  issue_opener = fn;
};
/** A plain click opens the issue in its panel; Command or Control opens its web address. */
export const open_issue_link = (issue: IssueLink, e: { metaKey: boolean; ctrlKey: boolean }) => {
  if ((e.metaKey || e.ctrlKey) && issue.url) void open_outside(issue.url);
  else issue_opener(issue);
};

/** The layout opens a link in the selected session's browser; false when there is none or it failed. */
export type LinkOpener = (href: string) => Promise<boolean>;
let link_opener: LinkOpener = async () => false;
export const set_link_opener = (fn: LinkOpener) => {
  link_opener = fn;
};

export const LinkDialog = () => {
  const href = useStore(PENDING_LINK);
  const close = () => PENDING_LINK.set(null);
  return (
    <>
    <FailedLinkDialog />
    <Dialog.Root open={href !== null} onOpenChange={(o) => !o && close()}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="dialog" onOpenAutoFocus={(e) => {
          // the default button has the focus, not the first one
          e.preventDefault();
          (e.currentTarget as HTMLElement).querySelector<HTMLButtonElement>("button.primary")?.focus();
        }}>
          <Dialog.Title>Open this link?</Dialog.Title>
          <Dialog.Description>In Tolk's browser, or in your default browser.</Dialog.Description>
          <div className="link-target">{href}</div>
          <div className="buttons">
            <button
              type="button"
              title="Copy link"
              onClick={() => {
                if (href) void navigator.clipboard?.writeText(href).catch(() => {});
                close();
              }}
            >
              Copy link
            </button>
            <Dialog.Close asChild>
              <button type="button">Cancel</button>
            </Dialog.Close>
            <button
              type="button"
              onClick={() => {
                if (href) void open_outside(href);
                close();
              }}
            >
              System browser
            </button>
            <button
              type="button"
              className="primary"
              onClick={() => {
                close();
                if (href)
                  void link_opener(href).then((opened) => {
                    if (!opened) void open_outside(href);
                  });
              }}
            >
              Open in Tolk
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
    </>
  );
};

export type FileOpener = (path: string, line: string | null, external: boolean) => void;
// the router reads the session state, which imports the chat: loaded on first use, not at start
let file_opener: FileOpener = (path, line, external) => void import("../files/route").then((m) => m.route_file(path, line, external));
export const set_file_opener = (fn: FileOpener) => {
  file_opener = fn;
};

/** `written`: a markdown link the agent wrote, drawn as a link; a bare path is drawn as a mention. */
export const FileLink = ({ path, line, cwd, children, title, written }: { path: string; line?: string | null; cwd: string | null; children: ReactNode; title?: string; written?: boolean }) => {
  const full = resolve_path(path, cwd);
  if (!full) return <>{children}</>;
  const open = (e: MouseEvent | React.KeyboardEvent) => {
    e.preventDefault();
    file_opener(full, line ?? null, e.metaKey || e.ctrlKey);
  };
  return (
    <a
      href={`#${full}`}
      className={written ? "file-link written" : "file-link"}
      title={title ?? path}
      data-path={full}
      onClick={open}
      onKeyDown={(e) => {
        if (e.key === "Enter") open(e);
      }}
    >
      {children}
    </a>
  );
};

type Shown = Readonly<{ src: string; name: string }>;
const shown_images = (images: readonly ImageRef[]): Shown[] =>
  images.flatMap((i) => {
    const src = i.path ? asset_url(i.path) : i.url;
    if (!src) return [];
    return [{ src, name: i.path?.split("/").filter(Boolean).pop() ?? "image" }];
  });

const Viewer = ({ images, at, onClose }: { images: readonly Shown[]; at: number; onClose: () => void }) => {
  const [k, set_k] = useState(at);
  useEffect(() => set_k(at), [at]);
  const many = images.length > 1;
  const step = (d: number) => set_k((n) => (n + d + images.length) % images.length);
  const image = images[k];
  return (
    <Dialog.Root open onOpenChange={(o) => !o && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="viewer-overlay" />
        <Dialog.Content
          className="viewer"
          aria-describedby={undefined}
          onKeyDown={(e) => {
            if (!many) return;
            if (e.key === "ArrowLeft") step(-1);
            if (e.key === "ArrowRight") step(1);
          }}
          onClick={(e) => {
            if (e.target === e.currentTarget) onClose();
          }}
        >
          <Dialog.Title className="sr-only">{image.name}</Dialog.Title>
          <div className="viewer-top">
            <kbd>Esc</kbd>
            <Dialog.Close asChild>
              <button type="button" aria-label="Close">
                <X size={16} aria-hidden />
              </button>
            </Dialog.Close>
          </div>
          <img src={image.src} alt={image.name} className="viewer-image" />
          {many && (
            <>
              <button type="button" className="viewer-prev" aria-label="Previous image" onClick={() => step(-1)}>
                <ChevronLeft size={20} aria-hidden />
              </button>
              <button type="button" className="viewer-next" aria-label="Next image" onClick={() => step(1)}>
                <ChevronRight size={20} aria-hidden />
              </button>
              <div className="viewer-strip">
                {images.map((img, n) => (
                  <button key={n} type="button" aria-label={`Show image ${n + 1}`} className={n === k ? "current" : undefined} onClick={() => set_k(n)}>
                    <img src={img.src} alt="" />
                  </button>
                ))}
              </div>
              <div className="viewer-hint">
                Arrow keys <kbd>←</kbd> <kbd>→</kbd> to switch
              </div>
            </>
          )}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
};

/** A prompt's images ("sent") or a tool result's ("returned"); three at most, then "+n". */
export const ImageStrip = ({ images, form }: { images: readonly ImageRef[]; form: "sent" | "returned" }) => {
  const list = shown_images(images);
  const [open, set_open] = useState<number | null>(null);
  if (list.length === 0) return null;
  const rest = list.length - 3;
  const more = `${rest} more image${rest === 1 ? "" : "s"}`;
  return (
    <div className={`image-strip ${form}`}>
      {list.slice(0, 3).map((img, k) => (
        <button key={k} type="button" className="thumb" onClick={() => set_open(k)}>
          <img src={img.src} alt={img.name} />
        </button>
      ))}
      {rest > 0 &&
        (form === "sent" ? (
          <button type="button" className="thumb more" aria-label={`Show ${more}`} onClick={() => set_open(3)}>
            +{rest}
          </button>
        ) : (
          <button type="button" className="more-text" onClick={() => set_open(3)}>
            +{more}
          </button>
        ))}
      {open !== null && <Viewer images={list} at={open} onClose={() => set_open(null)} />}
    </div>
  );
};
