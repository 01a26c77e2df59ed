import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FrameDecoder } from '../js/frames.js';

function frameBytes(windowId, seq) {
  const b = new Uint8Array(24 + 2);
  const v = new DataView(b.buffer);
  v.setUint32(0, windowId);
  v.setUint32(4, seq);
  v.setUint16(16, 390);
  v.setUint16(18, 844);
  b.set([0xff, 0xd8], 24);
  return b.buffer;
}

// A decoder whose decodes finish only when the test says so.
function controlled() {
  const pending = [];
  const decode = (blob, options) => new Promise((resolve) => {
    const bitmap = { closed: false, close() { this.closed = true; } };
    pending.push({ blob, options, bitmap, resolve: () => resolve(bitmap) });
  });
  return { pending, decode };
}
const settle = () => new Promise((r) => setImmediate(r));

test('one decode per window in flight; frames arriving meanwhile collapse to the newest', async () => {
  const { pending, decode } = controlled();
  const shown = [];
  const d = new FrameDecoder((id, bmp, h) => shown.push([id, h.seq]), () => ({}), decode);
  d.push(frameBytes(7, 1));
  for (let seq = 2; seq <= 6; seq++) d.push(frameBytes(7, seq));
  d.push(frameBytes(9, 1)); // another window decodes independently
  assert.equal(pending.length, 2);
  assert.equal(pending[0].blob.size, 2, 'only the JPEG bytes are decoded');
  pending[0].resolve();
  await settle();
  assert.equal(pending.length, 3, 'the newest waiting frame starts next');
  pending[2].resolve();
  pending[1].resolve();
  await settle();
  assert.deepEqual(shown, [[7, 1], [7, 6], [9, 1]]);
  assert.equal(pending.length, 3, 'frames 2 to 5 were never decoded');
});

test('a frame that finishes after a newer one was shown is dropped and closed', async () => {
  const { pending, decode } = controlled();
  const shown = [];
  const d = new FrameDecoder((id, bmp, h) => shown.push(h.seq), () => ({}), decode);
  d.push(frameBytes(7, 5));
  pending[0].resolve();
  await settle();
  d.forget(7);             // e.g. the window is reopened and its last frame re-sent
  d.push(frameBytes(7, 5));
  pending[1].resolve();
  await settle();
  d.push(frameBytes(7, 4)); // older than what is on screen
  pending[2].resolve();
  await settle();
  assert.deepEqual(shown, [5, 5]);
  assert.equal(pending[2].bitmap.closed, true);
  assert.equal(pending[1].bitmap.closed, false);
});

test('frames for a skipped window and malformed frames are ignored', async () => {
  const { pending, decode } = controlled();
  const d = new FrameDecoder(() => assert.fail('nothing should be shown'), (id) => (id === 3 ? null : {}), decode);
  assert.equal(d.push(new ArrayBuffer(10)), null);
  assert.equal(d.push(frameBytes(4, 1).slice(0, 24)), null, 'header without JPEG');
  assert.equal(d.push(frameBytes(3, 1)).windowId, 3);
  await settle();
  assert.equal(pending.length, 0);
});
