// A page recording named in an answer, played in place.
import { useEffect, useRef, useState } from "react";
import { asset_url, media_blob_url } from "../core/bridge";

// the browser's recordings folder, or its development twin's
const RECORDING = /\/\.tolk\/browser(?:-dev)?\/recordings\/[^/]+\/[^/]+\.mp4$/;
export const is_recording = (path: string) => RECORDING.test(path);

const clock = (s: number) => {
  const t = Number.isFinite(s) ? Math.floor(s) : 0;
  return `${Math.floor(t / 60)}:${String(t % 60).padStart(2, "0")}`;
};

export const RecordingPlayer = ({ path }: { path: string }) => {
  const video = useRef<HTMLVideoElement>(null);
  const [src, set_src] = useState<string | null>(null);
  const [playing, set_playing] = useState(false);
  const [time, set_time] = useState(0);
  const [duration, set_duration] = useState(0);
  useEffect(() => {
    let url: string | null = null;
    let live = true;
    media_blob_url(asset_url(path)).then(
      (u) => (live ? set_src((url = u)) : URL.revokeObjectURL(u)),
      (error: unknown) => console.error("[recording]", error),
    );
    return () => {
      live = false;
      if (url) URL.revokeObjectURL(url);
    };
  }, [path]);
  const toggle = () => {
    const v = video.current;
    if (!v) return;
    if (v.paused) void v.play().catch(() => {});
    else v.pause();
  };
  return (
    <div className="recording-player">
      <div className="recording-frame">
        <video
          ref={video}
          src={src ?? undefined}
          preload="metadata"
          onClick={toggle}
          onPlay={() => set_playing(true)}
          onPause={() => set_playing(false)}
          onTimeUpdate={(e) => set_time(e.currentTarget.currentTime)}
          // a first frame shows only once the position moved off zero
          onLoadedMetadata={(e) => {
            set_duration(e.currentTarget.duration);
            e.currentTarget.currentTime = 0.001;
          }}
        />
        {!playing && (
          <button type="button" className="recording-big-play" onClick={toggle}>
            Play
          </button>
        )}
      </div>
      <div className="recording-bar">
        <button type="button" onClick={toggle}>
          {playing ? "Pause" : "Play"}
        </button>
        <input
          type="range"
          aria-label="Seek"
          min={0}
          max={duration || 0}
          step="any"
          value={time}
          onChange={(e) => {
            if (video.current) video.current.currentTime = Number(e.target.value);
          }}
        />
        <span className="recording-time">
          {clock(time)} / {clock(duration)}
        </span>
        <button type="button" onClick={() => void video.current?.requestFullscreen().catch(() => {})}>
          Full screen
        </button>
      </div>
    </div>
  );
};
