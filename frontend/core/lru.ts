// Caches of what the page drew (parsed answers, highlighted code, editor
// histories) keep the most recently used entries within a count and a
// weight; without a weight, a few huge entries held tens of MB in the
// page long after their session left the screen.

/** Oldest-first map; reading or writing a key makes it the newest. */
export class Lru<T> {
  readonly map = new Map<string, T>();
  weight = 0;
  constructor(
    readonly limit: number,
    readonly budget: number = Infinity,
    private readonly weigh: (value: T, key: string) => number = () => 1,
  ) {}
  get size() {
    return this.map.size;
  }
  get(key: string): T | undefined {
    const value = this.map.get(key);
    if (value !== undefined) {
      this.map.delete(key);
      this.map.set(key, value);
    }
    return value;
  }
  delete(key: string) {
    const old = this.map.get(key);
    if (old === undefined) return;
    this.weight -= this.weigh(old, key);
    this.map.delete(key);
  }
  /** Keeps the value unless it alone outweighs the budget; drops the oldest entries until both bounds hold. */
  set(key: string, value: T) {
    this.delete(key);
    const w = this.weigh(value, key);
    if (w > this.budget) return;
    this.map.set(key, value);
    this.weight += w;
    while (this.map.size > this.limit || this.weight > this.budget) this.delete(this.map.keys().next().value as string);
  }
}
