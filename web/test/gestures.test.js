import { test } from 'node:test';
import assert from 'node:assert/strict';
import { GestureClassifier } from '../js/gestures.js';

// A script is a list of steps: ['down'|'move'|'up', pointerId, x, y, t] or
// ['tick', t]. Returns the kinds (with positions) of every event emitted.
function run(script, options) {
  const g = new GestureClassifier(options);
  const events = [];
  for (const [op, ...args] of script) {
    const out = op === 'tick' ? g.tick(args[0]) : g[op](...args);
    events.push(...out);
  }
  return { events, g };
}
const kinds = (events) => events.map((e) => e.kind);

test('single-finger gestures', async (t) => {
  const cases = [
    { name: 'tap is reported once the double-tap window has passed',
      script: [['down', 1, 50, 60, 0], ['up', 1, 52, 61, 80], ['tick', 200]], want: [] },
    { name: 'tap after the window', script: [['down', 1, 50, 60, 0], ['up', 1, 52, 61, 80], ['tick', 361]],
      want: [{ kind: 'tap', x: 50, y: 60 }] },
    { name: 'double tap', script: [['down', 1, 50, 60, 0], ['up', 1, 50, 60, 60], ['down', 2, 55, 58, 200], ['up', 2, 55, 58, 260], ['tick', 2000]],
      want: [{ kind: 'doubleTap', x: 50, y: 60 }] },
    { name: 'second tap too late gives two taps', script: [['down', 1, 50, 60, 0], ['up', 1, 50, 60, 60], ['down', 2, 50, 60, 400], ['up', 2, 50, 60, 450], ['tick', 2000]],
      want: [{ kind: 'tap', x: 50, y: 60 }, { kind: 'tap', x: 50, y: 60 }] },
    { name: 'second tap too far gives two taps', script: [['down', 1, 50, 60, 0], ['up', 1, 50, 60, 60], ['down', 2, 150, 60, 120], ['up', 2, 150, 60, 170], ['tick', 2000]],
      want: [{ kind: 'tap', x: 50, y: 60 }, { kind: 'tap', x: 150, y: 60 }] },
    { name: 'long press fires while held, nothing on release', script: [['down', 1, 10, 10, 0], ['tick', 499], ['tick', 500], ['up', 1, 10, 10, 900], ['tick', 2000]],
      want: [{ kind: 'longPress', x: 10, y: 10 }] },
    { name: 'long press detected at release when no tick ran', script: [['down', 1, 10, 10, 0], ['up', 1, 10, 10, 700]],
      want: [{ kind: 'longPress', x: 10, y: 10 }] },
    { name: 'wobble inside the slop is still a tap', script: [['down', 1, 10, 10, 0], ['move', 1, 17, 16, 40], ['up', 1, 17, 16, 90], ['tick', 1000]],
      want: [{ kind: 'tap', x: 10, y: 10 }] },
    { name: 'drag reports start, moves and end with the start point',
      script: [['down', 1, 10, 10, 0], ['move', 1, 30, 10, 50], ['move', 1, 60, 20, 100], ['up', 1, 60, 20, 150], ['tick', 1000]],
      want: [{ kind: 'dragStart', x: 10, y: 10 }, { kind: 'dragMove', x: 30, y: 10, dx: 20, dy: 0 },
        { kind: 'dragMove', x: 60, y: 20, dx: 30, dy: 10 }, { kind: 'dragEnd', x: 60, y: 20, startX: 10, startY: 10 }] },
    { name: 'a slow drag is not a long press', script: [['down', 1, 10, 10, 0], ['move', 1, 40, 10, 100], ['tick', 800], ['up', 1, 40, 10, 900]],
      want: [{ kind: 'dragStart', x: 10, y: 10 }, { kind: 'dragMove', x: 40, y: 10, dx: 30, dy: 0 }, { kind: 'dragEnd', x: 40, y: 10, startX: 10, startY: 10 }] },
    { name: 'moving after a long press does not drag', script: [['down', 1, 10, 10, 0], ['tick', 600], ['move', 1, 100, 100, 700], ['up', 1, 100, 100, 800]],
      want: [{ kind: 'longPress', x: 10, y: 10 }] },
    { name: 'pending tap flushed before a drag starts', script: [['down', 1, 10, 10, 0], ['up', 1, 10, 10, 50], ['down', 2, 12, 12, 150], ['move', 2, 80, 12, 200], ['up', 2, 80, 12, 250]],
      want: [{ kind: 'tap', x: 10, y: 10 }, { kind: 'dragStart', x: 12, y: 12 }, { kind: 'dragMove', x: 80, y: 12, dx: 68, dy: 0 }, { kind: 'dragEnd', x: 80, y: 12, startX: 12, startY: 12 }] },
  ];
  for (const c of cases) await t.test(c.name, () => assert.deepEqual(run(c.script).events, c.want));
});

test('two-finger gestures', async (t) => {
  await t.test('moving together scrolls by the centre movement', () => {
    const { events } = run([
      ['down', 1, 100, 100, 0], ['down', 2, 200, 100, 10],
      ['move', 1, 100, 130, 50], ['move', 2, 200, 130, 55], ['move', 1, 100, 150, 90],
      ['up', 1, 100, 150, 100], ['up', 2, 200, 130, 110], ['tick', 2000],
    ]);
    assert.deepEqual(kinds(events), ['scroll', 'scroll', 'scroll']);
    // the total scroll equals the total centre movement (starts from the touch-down centre)
    assert.equal(events.reduce((s, e) => s + e.dy, 0), 40);
    assert.equal(events.reduce((s, e) => s + e.dx, 0), 0);
  });
  await t.test('spreading pinches with scale relative to the last event', () => {
    const { events } = run([
      ['down', 1, 100, 100, 0], ['down', 2, 200, 100, 5],
      ['move', 2, 250, 100, 50], ['move', 1, 50, 100, 60], ['up', 1, 50, 100, 70], ['up', 2, 250, 100, 80],
    ]);
    assert.deepEqual(kinds(events), ['pinch', 'pinch']);
    const total = events.reduce((s, e) => s * e.scale, 1);
    assert.ok(Math.abs(total - 2) < 1e-9, `total scale ${total}`);
  });
  await t.test('a second finger ends a drag and never yields a tap', () => {
    const { events } = run([
      ['down', 1, 10, 10, 0], ['move', 1, 40, 10, 30], ['down', 2, 100, 10, 60],
      ['move', 1, 40, 40, 90], ['move', 2, 100, 40, 95], ['up', 2, 100, 40, 120], ['move', 1, 40, 90, 130], ['up', 1, 40, 90, 140], ['tick', 3000],
    ]);
    assert.deepEqual(kinds(events), ['dragStart', 'dragMove', 'dragEnd', 'scroll', 'scroll']);
  });
  await t.test('a two-finger touch without movement emits nothing', () => {
    const { events, g } = run([['down', 1, 10, 10, 0], ['down', 2, 60, 10, 10], ['up', 1, 10, 10, 60], ['up', 2, 60, 10, 70], ['tick', 3000]]);
    assert.deepEqual(events, []);
    assert.equal(g.state, 'idle');
  });
});

test('cancel ends a drag and forgets a pending tap', () => {
  const g = new GestureClassifier();
  g.down(1, 0, 0, 0);
  g.move(1, 50, 0, 10);
  assert.deepEqual(kinds(g.cancel()), ['dragEnd']);
  g.down(1, 0, 0, 100);
  g.up(1, 0, 0, 120);
  g.cancel();
  assert.deepEqual(g.tick(5000), []);
  assert.equal(g.nextDeadline(), null);
});

test('nextDeadline tells when to tick', () => {
  const g = new GestureClassifier({ longPressMs: 500, doubleTapMs: 280 });
  g.down(1, 0, 0, 1000);
  assert.equal(g.nextDeadline(), 1500);
  g.up(1, 0, 0, 1100);
  assert.equal(g.nextDeadline(), 1380);
});
