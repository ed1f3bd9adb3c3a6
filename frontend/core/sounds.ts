// The window's sounds. GStreamer, behind the web view's media elements,
// cannot read the app's own scheme: each sound is fetched once and plays
// from a blob URL, one player per sound, rewound for each play.
import { media_blob_url } from "./bridge";

export type Sound = "notification" | "celebration" | "dictation-start" | "dictation-stop";

// the dictation cues stay under whatever the user is listening to
const VOLUME: Readonly<Record<Sound, number>> = { notification: 1, celebration: 1, "dictation-start": 0.35, "dictation-stop": 0.35 };

const urls = new Map<Sound, Promise<string>>();
const url_of = (name: Sound) => {
  let url = urls.get(name);
  if (!url) {
    url = media_blob_url(`/${name}.wav`);
    // a sound that could not be loaded is asked for again next time
    url.catch(() => urls.delete(name));
    urls.set(name, url);
  }
  return url;
};

// The first media element brings up the engine's whole media stack
// (GStreamer, its plugins, an audio sink): some 14 MB in the page's process
// of a window that may play nothing for hours. So a player is made on its
// sound's first play; its bytes are already here.
const players = new Map<Sound, HTMLAudioElement>();
const player_of = async (name: Sound) => {
  const url = await url_of(name);
  let audio = players.get(name);
  if (!audio) {
    audio = new Audio(url);
    audio.volume = VOLUME[name];
    players.set(name, audio);
  }
  return audio;
};

/** Fetches the notice sounds at start, so the first notice waits on no fetch. */
export const preload_sounds = () => {
  for (const name of ["celebration", "notification"] as const) url_of(name).catch(() => {});
};

/** A play the web view refuses (no sound device, no user gesture yet) costs nothing. */
export const play_sound = (name: Sound) =>
  void player_of(name)
    .then((audio) => {
      audio.currentTime = 0;
      return audio.play();
    })
    .catch(() => {});
