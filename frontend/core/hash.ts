/** A 32-bit FNV-1a hash of a string's UTF-16 units, in hex: a cheap key for long texts, not a checksum. */
export const fnv1a = (s: string) => {
  let h = 0x811c9dc5;
  for (let k = 0; k < s.length; k++) {
    h ^= s.charCodeAt(k);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h.toString(16);
};
