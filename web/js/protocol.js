// Wire format shared with the agent: client message builders, the binary
// frame header, and small helpers. No DOM access, so Node can test it.

export const FRAME_HEADER_BYTES = 24;

/**
 * Reads the 24-byte big-endian header in front of every binary image frame.
 * Accepts an ArrayBuffer or any ArrayBufferView. Returns null when the
 * message is too short to carry a header.
 * The timestamp is returned as a Number (milliseconds fit well within 2^53).
 */
export function parseFrameHeader(data) {
  let view;
  if (data instanceof ArrayBuffer) {
    view = new DataView(data);
  } else if (ArrayBuffer.isView(data)) {
    view = new DataView(data.buffer, data.byteOffset, data.byteLength);
  } else {
    return null;
  }
  if (view.byteLength < FRAME_HEADER_BYTES) return null;
  const hi = view.getUint32(8);
  const lo = view.getUint32(12);
  return {
    windowId: view.getUint32(0),
    seq: view.getUint32(4),
    timestamp: hi * 2 ** 32 + lo,
    width: view.getUint16(16),
    height: view.getUint16(18),
    payloadOffset: view.byteOffset + FRAME_HEADER_BYTES,
    payloadLength: view.byteLength - FRAME_HEADER_BYTES,
  };
}

/** Returns true when sequence `a` is newer than `b` on the 32-bit counter. */
export function isNewerSeq(a, b) {
  if (b === undefined || b === null) return true;
  const diff = (a - b) >>> 0;
  return diff !== 0 && diff < 0x80000000;
}

function finite(n) {
  return typeof n === 'number' && Number.isFinite(n);
}

function point(n) {
  if (!finite(n)) throw new TypeError('coordinate must be a finite number');
  return Math.round(n * 100) / 100;
}

function windowIdOf(id) {
  if (!Number.isInteger(id)) throw new TypeError('windowId must be an integer');
  return id;
}

// Builders for every message the client sends. Each returns a plain object
// ready for JSON.stringify; coordinates are rounded to 1/100 of a pixel.
export const msg = {
  connectionRequest: (clientId, clientName, pin) => ({
    type: 'connectionRequest', clientId: String(clientId), clientName: String(clientName), pin: String(pin),
  }),
  auth: (token) => ({ type: 'auth', token: String(token) }),
  resumeSession: (token, lastSeq) => ({ type: 'resumeSession', token: String(token), lastSeq: Math.max(0, Math.trunc(lastSeq || 0)) }),
  windowFocus: (windowId) => ({ type: 'windowFocus', windowId: windowIdOf(windowId) }),
  windowResize: (windowId) => ({ type: 'windowResize', windowId: windowIdOf(windowId) }),
  windowRestore: (windowId) => ({ type: 'windowRestore', windowId: windowIdOf(windowId) }),
  inputAction: (action, elementId, windowId) => {
    const m = { type: 'inputAction', action: String(action), elementId: String(elementId) };
    if (windowId !== undefined && windowId !== null) m.windowId = windowIdOf(windowId);
    return m;
  },
  keystroke: (keyCode, modifiers = []) => ({ type: 'keystroke', keyCode, modifiers: [...modifiers] }),
  typeText: (text) => ({ type: 'typeText', text: String(text) }),
  click: (windowId, x, y) => ({ type: 'click', windowId: windowIdOf(windowId), x: point(x), y: point(y) }),
  doubleClick: (windowId, x, y) => ({ type: 'doubleClick', windowId: windowIdOf(windowId), x: point(x), y: point(y) }),
  rightClick: (windowId, x, y) => ({ type: 'rightClick', windowId: windowIdOf(windowId), x: point(x), y: point(y) }),
  scroll: (windowId, x, y, deltaX, deltaY) => ({
    type: 'scroll', windowId: windowIdOf(windowId), x: point(x), y: point(y), deltaX: point(deltaX), deltaY: point(deltaY),
  }),
  drag: (windowId, startX, startY, endX, endY) => ({
    type: 'drag', windowId: windowIdOf(windowId), startX: point(startX), startY: point(startY), endX: point(endX), endY: point(endY),
  }),
  ack: (lastFrameSeq, echoTimestamp) => ({ type: 'ack', lastFrameSeq: Math.trunc(lastFrameSeq), echoTimestamp: Math.trunc(echoTimestamp) }),
  streamControl: (action) => ({ type: 'streamControl', action }),
  heartbeat: () => ({ type: 'heartbeat' }),
};

/**
 * Delay before reconnect attempt number `attempt` (0-based): exponential from
 * `base` ms, capped at `max`, with up to `jitter` (fraction) added on top.
 * `random` is injectable for tests.
 */
export function backoffDelay(attempt, { base = 500, max = 15000, jitter = 0.25, random = Math.random } = {}) {
  const exp = Math.min(max, base * 2 ** Math.max(0, attempt));
  return Math.round(exp * (1 + jitter * random()));
}

/** RFC 4122 version 4 UUID from a source of random bytes. */
export function uuidV4(randomBytes) {
  const b = randomBytes(16);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

/** Parses a server text message; returns null for anything that is not an object with a string "type". */
export function parseServerMessage(text) {
  let obj;
  try {
    obj = JSON.parse(text);
  } catch {
    return null;
  }
  if (!obj || typeof obj !== 'object' || Array.isArray(obj) || typeof obj.type !== 'string') return null;
  return obj;
}
