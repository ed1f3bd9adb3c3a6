// The window's sounds. GStreamer, behind the web view's media elements,
// cannot read the app's own scheme: each sound is fetched once and plays
// from a blob URL, one player per sound, rewound for each play.
import { media_blob_url } from "./bridge";

export type Sound = "notification" | "celebration" | "dictation-start" | "dictation-stop";

// the dictation cues stay under whatever the user is listening to
const VOLUME: Readonly<Record<Sound, number>> = { notification: 1, celebration: 1, "dictation-start": 0.35, "dictation-stop": 0.35 };

const players = new Map<Sound, Promise<HTMLAudioElement>>();
const player_of = (name: Sound) => {
  let player = players.get(name);
  if (!player) {
    player = media_blob_url(`/${name}.wav`).then((url) => {
      const audio = new Audio(url);
      audio.volume = VOLUME[name];
      audio.preload = "auto";
      return audio;
    });
    // a sound that could not be loaded is asked for again next time
    player.catch(() => players.delete(name));
    players.set(name, player);
  }
  return player;
};

/** Loads the notice sounds at start, so the first notice is heard at once. */
export const preload_sounds = () => {
  for (const name of ["celebration", "notification"] as const) player_of(name).catch(() => {});
};

/** A play the web view refuses (no sound device, no user gesture yet) costs nothing. */
export const play_sound = (name: Sound) =>
  void player_of(name)
    .then((audio) => {
      audio.currentTime = 0;
      return audio.play();
    })
    .catch(() => {});
