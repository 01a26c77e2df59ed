// Touch gesture classification, fed with pointer positions and timestamps
// and returning gesture events. Time is passed in, never read, so the
// classifier is deterministic; the caller schedules tick() at nextDeadline().
//
// Events (all coordinates as given to the classifier):
//   {kind:'tap', x, y}            single tap, reported once no second tap can follow
//   {kind:'doubleTap', x, y}      two taps close in time and place
//   {kind:'longPress', x, y}      finger held still
//   {kind:'dragStart', x, y} / {kind:'dragMove', x, y, dx, dy} / {kind:'dragEnd', x, y, startX, startY}
//   {kind:'scroll', x, y, dx, dy} two fingers moving together
//   {kind:'pinch', x, y, scale, dx, dy} two fingers spreading or closing (scale relative to last event)

export const DEFAULTS = Object.freeze({
  slop: 10,           // px a finger may wander and still tap
  longPressMs: 500,
  doubleTapMs: 280,
  doubleTapDist: 30,
});

const dist = (ax, ay, bx, by) => Math.hypot(ax - bx, ay - by);

export class GestureClassifier {
  constructor(options = {}) {
    this.o = { ...DEFAULTS, ...options };
    this.pointers = new Map(); // id -> {x, y}
    this.state = 'idle';       // idle | one | drag | held | two | done
    this.one = null;
    this.two = null;
    this.pendingTap = null;    // {x, y, t}
  }

  /** Earliest time at which tick() may produce an event, or null. */
  nextDeadline() {
    const times = [];
    if (this.pendingTap && this.state === 'idle') times.push(this.pendingTap.t + this.o.doubleTapMs);
    if (this.state === 'one') times.push(this.one.t0 + this.o.longPressMs);
    return times.length ? Math.min(...times) : null;
  }

  tick(t) {
    const out = [];
    if (this.state === 'one' && t - this.one.t0 >= this.o.longPressMs) {
      this._flushTap(out);
      out.push({ kind: 'longPress', x: this.one.x0, y: this.one.y0 });
      this.state = 'held';
    }
    if (this.pendingTap && this.state === 'idle' && t - this.pendingTap.t >= this.o.doubleTapMs) {
      this._flushTap(out);
    }
    return out;
  }

  _flushTap(out) {
    if (this.pendingTap) {
      out.push({ kind: 'tap', x: this.pendingTap.x, y: this.pendingTap.y });
      this.pendingTap = null;
    }
  }

  down(id, x, y, t) {
    const out = this.tick(t);
    this.pointers.set(id, { x, y });
    if (this.pointers.size === 1 && (this.state === 'idle')) {
      if (this.pendingTap && dist(x, y, this.pendingTap.x, this.pendingTap.y) > this.o.doubleTapDist) this._flushTap(out);
      this.state = 'one';
      this.one = { id, x0: x, y0: y, t0: t, x, y };
    } else if (this.pointers.size === 2 && (this.state === 'one' || this.state === 'drag')) {
      // A second finger turns the gesture into scroll or pinch. A drag
      // already under way is closed where it is.
      this._flushTap(out);
      if (this.state === 'drag') {
        out.push({ kind: 'dragEnd', x: this.one.x, y: this.one.y, startX: this.one.x0, startY: this.one.y0 });
      }
      const [a, b] = [...this.pointers.values()];
      this.state = 'two';
      this.two = {
        d0: dist(a.x, a.y, b.x, b.y),
        c0: { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 },
        lastD: dist(a.x, a.y, b.x, b.y),
        lastC: { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 },
        mode: null,
      };
    } else if (this.pointers.size > 2) {
      if (this.state === 'drag') out.push({ kind: 'dragEnd', x: this.one.x, y: this.one.y, startX: this.one.x0, startY: this.one.y0 });
      this.state = 'done';
    }
    return out;
  }

  move(id, x, y, t) {
    const out = this.tick(t);
    const p = this.pointers.get(id);
    if (!p) return out;
    p.x = x;
    p.y = y;
    if (this.state === 'one' && id === this.one.id) {
      if (dist(x, y, this.one.x0, this.one.y0) > this.o.slop) {
        this._flushTap(out);
        this.state = 'drag';
        out.push({ kind: 'dragStart', x: this.one.x0, y: this.one.y0 });
        out.push({ kind: 'dragMove', x, y, dx: x - this.one.x0, dy: y - this.one.y0 });
        this.one.x = x;
        this.one.y = y;
      }
    } else if (this.state === 'drag' && id === this.one.id) {
      out.push({ kind: 'dragMove', x, y, dx: x - this.one.x, dy: y - this.one.y });
      this.one.x = x;
      this.one.y = y;
    } else if (this.state === 'two' && this.pointers.size === 2) {
      const [a, b] = [...this.pointers.values()];
      const d = dist(a.x, a.y, b.x, b.y);
      const c = { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 };
      const s = this.two;
      if (!s.mode) {
        const spread = Math.abs(d - s.d0);
        const travel = dist(c.x, c.y, s.c0.x, s.c0.y);
        if (spread > this.o.slop || travel > this.o.slop) {
          s.mode = spread > travel ? 'pinch' : 'scroll';
          // Report from the starting position so no movement is lost.
          s.lastD = s.d0;
          s.lastC = s.c0;
        }
      }
      if (s.mode === 'scroll') {
        out.push({ kind: 'scroll', x: c.x, y: c.y, dx: c.x - s.lastC.x, dy: c.y - s.lastC.y });
      } else if (s.mode === 'pinch') {
        out.push({ kind: 'pinch', x: c.x, y: c.y, scale: s.lastD > 0 ? d / s.lastD : 1, dx: c.x - s.lastC.x, dy: c.y - s.lastC.y });
      }
      if (s.mode) {
        s.lastD = d;
        s.lastC = c;
      }
    }
    return out;
  }

  up(id, x, y, t) {
    const out = this.tick(t);
    if (!this.pointers.has(id)) return out;
    const last = this.pointers.get(id);
    if (x !== undefined && (x !== last.x || y !== last.y)) this.move(id, x, y, t).forEach((e) => out.push(e));
    this.pointers.delete(id);
    if (this.state === 'one' && id === this.one.id) {
      if (t - this.one.t0 >= this.o.longPressMs) {
        out.push({ kind: 'longPress', x: this.one.x0, y: this.one.y0 });
      } else if (this.pendingTap &&
                 dist(this.one.x0, this.one.y0, this.pendingTap.x, this.pendingTap.y) <= this.o.doubleTapDist) {
        out.push({ kind: 'doubleTap', x: this.pendingTap.x, y: this.pendingTap.y });
        this.pendingTap = null;
      } else {
        this._flushTap(out);
        this.pendingTap = { x: this.one.x0, y: this.one.y0, t };
      }
    } else if (this.state === 'drag' && id === this.one.id) {
      out.push({ kind: 'dragEnd', x: this.one.x, y: this.one.y, startX: this.one.x0, startY: this.one.y0 });
    }
    if (this.state !== 'idle' && this.state !== 'one' && this.state !== 'drag' && this.state !== 'held') {
      // two-finger or multi-finger gestures end when every finger is up
      if (this.pointers.size === 0) this._reset();
      else this.state = this.state === 'two' ? 'done' : this.state;
    } else {
      this._reset();
    }
    return out;
  }

  /** Abandons the current gesture (pointercancel); a drag in progress is ended. */
  cancel() {
    const out = [];
    if (this.state === 'drag') out.push({ kind: 'dragEnd', x: this.one.x, y: this.one.y, startX: this.one.x0, startY: this.one.y0 });
    this.pointers.clear();
    this._reset();
    this.pendingTap = null;
    return out;
  }

  _reset() {
    if (this.pointers.size === 0) {
      this.state = 'idle';
      this.one = null;
      this.two = null;
    } else {
      this.state = 'done';
    }
  }
}
