// One WebSocket to the agent that serves the page, with reconnect backoff and
// an idle heartbeat. Hands JSON messages and binary frames to callbacks.
// Uses WebSocket and timers only (no document), injectable for tests.

import { backoffDelay, msg, parseServerMessage } from './protocol.js';

export const HEARTBEAT_MS = 10000;

/** The desktop's device id from the page's fragment ("#123456"), or null. */
export function fragmentDeviceId(location) {
  const id = (location.hash || '').replace(/^#/, '');
  return /^[A-Za-z0-9._~-]{1,64}$/.test(id) ? id : null;
}

/**
 * The socket of the server that served the page. A device id in the fragment
 * names the desktop: a relay pairs the phone with it, an agent ignores it.
 */
export function socketUrl(location) {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const id = fragmentDeviceId(location);
  return id ? `${scheme}//${location.host}/client?deviceId=${id}` : `${scheme}//${location.host}/`;
}

export class Connection {
  constructor(url, { WebSocketImpl = globalThis.WebSocket, setTimer = globalThis.setTimeout.bind(globalThis), clearTimer = globalThis.clearTimeout.bind(globalThis), now = () => Date.now() } = {}) {
    this.url = url;
    this.WS = WebSocketImpl;
    this.setTimer = setTimer;
    this.clearTimer = clearTimer;
    this.now = now;
    this.ws = null;
    this.attempt = 0;
    this.wanted = false;      // whether we should be connected
    this.retryTimer = null;
    this.heartbeatTimer = null;
    this.lastSent = 0;
    // callbacks
    this.onopen = () => {};
    this.onmessage = () => {};
    this.onframe = () => {};
    this.onclose = () => {};     // (willRetry, delayMs)
  }

  get isOpen() {
    return !!this.ws && this.ws.readyState === 1;
  }

  /** Opens the socket (if not already open or opening) and keeps it open. */
  open() {
    this.wanted = true;
    if (this.ws && (this.ws.readyState === 0 || this.ws.readyState === 1)) return;
    this._connect();
  }

  /** Closes and stops reconnecting. */
  close() {
    this.wanted = false;
    this._clearTimers();
    if (this.ws) {
      const ws = this.ws;
      this.ws = null;
      try { ws.close(1000); } catch { /* already closed */ }
    }
  }

  /** Drops the current socket and reconnects at once (used after a resume failure etc.). */
  reconnectNow() {
    this.attempt = 0;
    if (this.ws) {
      const ws = this.ws;
      this.ws = null;
      try { ws.close(1000); } catch { /* ignore */ }
    }
    this._clearTimers();
    if (this.wanted) this._connect();
  }

  send(message) {
    if (!this.isOpen) return false;
    this.ws.send(JSON.stringify(message));
    this.lastSent = this.now();
    return true;
  }

  _clearTimers() {
    if (this.retryTimer !== null) this.clearTimer(this.retryTimer);
    if (this.heartbeatTimer !== null) this.clearTimer(this.heartbeatTimer);
    this.retryTimer = null;
    this.heartbeatTimer = null;
  }

  _connect() {
    this.retryTimer = null;
    let ws;
    try {
      ws = new this.WS(this.url);
    } catch {
      this._scheduleRetry();
      return;
    }
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    ws.onopen = () => {
      if (this.ws !== ws) return;
      this.attempt = 0;
      this.lastSent = this.now();
      this._scheduleHeartbeat();
      this.onopen();
    };
    ws.onmessage = (ev) => {
      if (this.ws !== ws) return;
      if (typeof ev.data === 'string') {
        const m = parseServerMessage(ev.data);
        if (m) this.onmessage(m);
      } else if (ev.data instanceof ArrayBuffer) {
        this.onframe(ev.data);
      }
    };
    ws.onclose = () => {
      if (this.ws !== ws) return;
      this.ws = null;
      if (this.heartbeatTimer !== null) this.clearTimer(this.heartbeatTimer);
      this.heartbeatTimer = null;
      this._scheduleRetry();
    };
    ws.onerror = () => { /* a close event follows */ };
  }

  _scheduleRetry() {
    if (!this.wanted) {
      this.onclose(false, 0);
      return;
    }
    const delay = backoffDelay(this.attempt++);
    this.retryTimer = this.setTimer(() => {
      this.retryTimer = null;
      if (this.wanted) this._connect();
    }, delay);
    this.onclose(true, delay); // may call close(), which cancels the retry

  }

  _scheduleHeartbeat() {
    const due = this.lastSent + HEARTBEAT_MS - this.now();
    this.heartbeatTimer = this.setTimer(() => {
      this.heartbeatTimer = null;
      if (!this.isOpen) return;
      if (this.now() - this.lastSent >= HEARTBEAT_MS - 50) this.send(msg.heartbeat());
      this._scheduleHeartbeat();
    }, Math.max(250, due));
  }
}
