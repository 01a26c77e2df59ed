import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Connection, HEARTBEAT_MS, socketUrl } from '../js/connection.js';

// Fake clock and WebSocket: timers run only when the test advances time.
function harness() {
  let now = 0;
  let nextId = 1;
  const timers = new Map();
  const sockets = [];
  class FakeWS {
    constructor(url) { this.url = url; this.readyState = 0; this.sent = []; sockets.push(this); }
    send(text) { this.sent.push(JSON.parse(text)); }
    close() { this.readyState = 3; }
    open() { this.readyState = 1; this.onopen(); }
    drop() { this.readyState = 3; this.onclose({}); }
  }
  const conn = new Connection('wss://host:8000/', {
    WebSocketImpl: FakeWS,
    now: () => now,
    setTimer: (fn, ms) => { const id = nextId++; timers.set(id, { at: now + ms, fn }); return id; },
    clearTimer: (id) => timers.delete(id),
  });
  const advance = (ms) => {
    const end = now + ms;
    for (;;) {
      const due = [...timers.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      timers.delete(due[0]);
      now = due[1].at;
      due[1].fn();
    }
    now = end;
  };
  return { conn, sockets, advance, timers };
}

test('a dropped connection is retried with growing delays until it opens', () => {
  const { conn, sockets, advance } = harness();
  const closes = [];
  let opens = 0;
  conn.onclose = (retry, delay) => closes.push([retry, delay > 0]);
  conn.onopen = () => opens++;
  conn.open();
  sockets[0].open();
  sockets[0].drop();
  assert.equal(sockets.length, 1);
  advance(10000);
  assert.equal(sockets.length, 2);
  sockets[1].drop();
  advance(400);
  assert.equal(sockets.length, 2, 'second delay is longer than the first');
  advance(20000);
  assert.equal(sockets.length, 3);
  sockets[2].open();
  assert.equal(opens, 2);
  assert.deepEqual(closes, [[true, true], [true, true]]);
});

test('close() from inside onclose stops reconnecting', () => {
  const { conn, sockets, advance, timers } = harness();
  conn.onclose = () => conn.close();
  conn.open();
  sockets[0].drop();
  advance(60000);
  assert.equal(sockets.length, 1);
  assert.equal(timers.size, 0);
});

test('heartbeat only when nothing else was sent for a while', () => {
  const { conn, sockets, advance } = harness();
  conn.open();
  const ws = sockets[0];
  ws.open();
  advance(HEARTBEAT_MS - 1000);
  conn.send({ type: 'click', windowId: 1, x: 1, y: 1 });
  advance(2000); // 1 s after the click: not idle yet
  assert.deepEqual(ws.sent.map((m) => m.type), ['click']);
  advance(HEARTBEAT_MS);
  assert.deepEqual(ws.sent.map((m) => m.type), ['click', 'heartbeat']);
  advance(HEARTBEAT_MS * 3);
  assert.equal(ws.sent.filter((m) => m.type === 'heartbeat').length, 4);
});

test('send fails quietly while not open; socketUrl follows the page scheme', () => {
  const { conn } = harness();
  assert.equal(conn.send({ type: 'heartbeat' }), false);
  assert.equal(socketUrl({ protocol: 'https:', host: '192.168.1.5:8000' }), 'wss://192.168.1.5:8000/');
  assert.equal(socketUrl({ protocol: 'http:', host: 'localhost:8000' }), 'ws://localhost:8000/');
});

test('a device id in the fragment names the desktop on a relay; anything else is left out', () => {
  const at = (hash) => socketUrl({ protocol: 'https:', host: 'relay.example.net', hash });
  assert.equal(at('#123456'), 'wss://relay.example.net/client?deviceId=123456');
  assert.equal(at('#A-z_0.9~'), 'wss://relay.example.net/client?deviceId=A-z_0.9~');
  for (const hash of ['', '#', '#12 34', '#1&x=2', '#a/b', `#${'1'.repeat(65)}`]) {
    assert.equal(at(hash), 'wss://relay.example.net/', JSON.stringify(hash));
  }
});
