// Pieces both changes surfaces draw: a file row and the diff of one file.
import { memo } from "react";
import { file_icon_url } from "../chat/file-icons";
import type { ChangedFile } from "../core/commands";
import { Counts, DiffView, Note, type DiffStyle } from "./DiffView";
import { useFileVersions } from "./hooks";

const parts = (path: string) => {
  const at = path.lastIndexOf("/");
  return { name: path.slice(at + 1), dir: at > 0 ? path.slice(0, at) : "" };
};

export const FileRow = memo(({ file, selected, onClick, tooltip }: { file: ChangedFile; selected?: boolean; onClick?: () => void; tooltip?: boolean }) => {
  const { name, dir } = parts(file.path);
  return (
    <button type="button" className={`change-row${selected ? " selected" : ""}`} data-path={file.path} title={tooltip ? file.path : undefined} onClick={onClick} disabled={!onClick}>
      <img src={file_icon_url(file.path)} alt="" className="file-icon" />
      <span className="name">{name}</span>
      {dir && <span className="dim">{dir}</span>}
      {file.oldPath && <span className="dim">← {parts(file.oldPath).name}</span>}
      <span className="spacer" />
      {file.binary ? <span className="dim">binary</span> : <Counts added={file.added} removed={file.removed} />}
    </button>
  );
});

export const BINARY_NOTE = "Not UTF-8 text — no diff to show.";
export const TOO_LARGE_NOTE = "File is too large to diff here.";
export const EMPTY_NOTE = "The file is empty.";

export const FileDiff = ({ cwd, base, head, file, diffStyle, fill, overflow }: { cwd: string; base: string; head: string; file: ChangedFile; diffStyle: DiffStyle; fill: boolean; overflow: "wrap" | "scroll" }) => {
  const { versions, error } = useFileVersions(cwd, base, head, file, !file.binary);
  if (file.binary) return <Note text={BINARY_NOTE} />;
  if (error) return <Note text={error} error />;
  if (!versions) return <Note text="Loading…" />;
  if (versions.unreadable) return <Note text={versions.unreadable === "binary" ? BINARY_NOTE : TOO_LARGE_NOTE} />;
  // an empty file added or deleted has no line to draw (a side found empty, the other empty or absent)
  if ((versions.oldText === "" || versions.newText === "") && !versions.oldText && !versions.newText) return <Note text={EMPTY_NOTE} />;
  return <DiffView sides={{ path: file.path, oldText: versions.oldText ?? null, newText: versions.newText ?? "" }} diffStyle={diffStyle} fill={fill} overflow={overflow} />;
};
