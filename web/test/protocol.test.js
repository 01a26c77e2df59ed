import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseFrameHeader, isNewerSeq, msg, backoffDelay, uuidV4, parseServerMessage } from '../js/protocol.js';

function frame(bytes) {
  return Uint8Array.from(bytes);
}

test('parseFrameHeader reads big-endian fields and locates the JPEG', () => {
  // window 7, seq 1, timestamp 0x0000_0194_2A3B_4C5D, 390x844, reserved 0, then FF D8
  const data = frame([
    0, 0, 0, 7, 0, 0, 0, 1,
    0, 0, 0x01, 0x94, 0x2a, 0x3b, 0x4c, 0x5d,
    0x01, 0x86, 0x03, 0x4c, 0, 0, 0, 0,
    0xff, 0xd8, 0xff, 0xd9,
  ]);
  const h = parseFrameHeader(data.buffer);
  assert.deepEqual(h, {
    windowId: 7, seq: 1, timestamp: 0x0194 * 2 ** 32 + 0x2a3b4c5d,
    width: 390, height: 844, payloadOffset: 24, payloadLength: 4,
  });
  assert.deepEqual([...new Uint8Array(data.buffer, h.payloadOffset, 2)], [0xff, 0xd8]);
});

test('parseFrameHeader handles full-range values and views with an offset', () => {
  const buf = new Uint8Array(4 + 24);
  buf.fill(0xff, 4, 4 + 20); // ids, seq, timestamp low bits, width, height all ones
  buf.set([0, 0x1f, 0xff, 0xff], 4 + 8); // timestamp high word 0x001fffff keeps it below 2^53
  const h = parseFrameHeader(buf.subarray(4));
  assert.equal(h.windowId, 4294967295);
  assert.equal(h.seq, 4294967295);
  assert.equal(h.timestamp, Number.MAX_SAFE_INTEGER);
  assert.equal(h.width, 65535);
  assert.equal(h.height, 65535);
  assert.equal(h.payloadOffset, 28);
  assert.equal(h.payloadLength, 0);
});

test('parseFrameHeader rejects short or foreign input', () => {
  for (const input of [new ArrayBuffer(0), new ArrayBuffer(23), 'abc', null, {}]) {
    assert.equal(parseFrameHeader(input), null);
  }
});

test('isNewerSeq orders frame numbers across the 32-bit wrap', () => {
  const cases = [
    [2, 1, true], [1, 1, false], [1, 2, false], [5, undefined, true],
    [0, 4294967295, true], [3, 4294967290, true], [4294967290, 3, false],
  ];
  for (const [a, b, want] of cases) assert.equal(isNewerSeq(a, b), want, `${a} vs ${b}`);
});

test('message builders produce the wire shapes', () => {
  assert.deepEqual(msg.click(42, 10.123, 20), { type: 'click', windowId: 42, x: 10.12, y: 20 });
  assert.deepEqual(msg.inputAction('AXPress', 'ax-0a1b2c', 42),
    { type: 'inputAction', action: 'AXPress', elementId: 'ax-0a1b2c', windowId: 42 });
  assert.deepEqual(msg.inputAction('AXPress', 'ax-0a1b2c'), { type: 'inputAction', action: 'AXPress', elementId: 'ax-0a1b2c' });
  assert.deepEqual(msg.drag(1, 0, 1, 2, 3), { type: 'drag', windowId: 1, startX: 0, startY: 1, endX: 2, endY: 3 });
  assert.deepEqual(msg.resumeSession('1234', -4), { type: 'resumeSession', token: '1234', lastSeq: 0 });
  assert.deepEqual(msg.connectionRequest('id', 'Phone', '0042'),
    { type: 'connectionRequest', clientId: 'id', clientName: 'Phone', pin: '0042' });
  assert.deepEqual(JSON.parse(JSON.stringify(msg.heartbeat())), { type: 'heartbeat' });
});

test('message builders refuse values the agent would reject', () => {
  assert.throws(() => msg.click(1.5, 0, 0), TypeError);
  assert.throws(() => msg.click(1, NaN, 0), TypeError);
  assert.throws(() => msg.scroll(1, 0, 0, Infinity, 0), TypeError);
  assert.throws(() => msg.windowFocus('3'), TypeError);
});

test('backoffDelay grows exponentially and is capped', () => {
  const opts = { base: 500, max: 8000, jitter: 0.5, random: () => 0 };
  assert.deepEqual([0, 1, 2, 3, 4, 5, 10].map((n) => backoffDelay(n, opts)), [500, 1000, 2000, 4000, 8000, 8000, 8000]);
  assert.equal(backoffDelay(0, { ...opts, random: () => 1 }), 750);
});

test('uuidV4 sets version and variant bits', () => {
  const id = uuidV4((n) => new Uint8Array(n).fill(0xff));
  assert.equal(id, 'ffffffff-ffff-4fff-bfff-ffffffffffff');
  assert.match(uuidV4((n) => new Uint8Array(n)), /^00000000-0000-4000-8000-000000000000$/);
});

test('parseServerMessage accepts only objects with a string type', () => {
  assert.deepEqual(parseServerMessage('{"type":"windowList","windows":[]}'), { type: 'windowList', windows: [] });
  for (const bad of ['', 'nope', '[]', 'null', '{"type":3}', '"windowList"']) assert.equal(parseServerMessage(bad), null, bad);
});
