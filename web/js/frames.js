// Decodes JPEG frames with createImageBitmap (off the main thread in the
// browsers that support it). At most one decode per window is in flight and
// at most one frame waits behind it: a newer frame replaces the waiting one,
// so a slow phone drops stale frames instead of building a queue.

import { parseFrameHeader, isNewerSeq } from './protocol.js';

async function defaultDecode(blob, options) {
  try {
    return await createImageBitmap(blob, options);
  } catch {
    return createImageBitmap(blob); // resize options unsupported
  }
}

export class FrameDecoder {
  /**
   * @param {(windowId:number, bitmap:ImageBitmap, header:object) => void} onDecoded
   * @param {(windowId:number) => object|null} optionsFor  createImageBitmap options, or null to skip the frame
   */
  constructor(onDecoded, optionsFor = () => ({}), decode = defaultDecode) {
    this.onDecoded = onDecoded;
    this.optionsFor = optionsFor;
    this.decode = decode;
    this.slots = new Map(); // windowId -> {busy, pending, lastSeq}
  }

  push(buffer) {
    const header = parseFrameHeader(buffer);
    if (!header || header.payloadLength === 0) return null;
    let slot = this.slots.get(header.windowId);
    if (!slot) {
      slot = { busy: false, pending: null, lastSeq: undefined };
      this.slots.set(header.windowId, slot);
    }
    slot.pending = { buffer, header };
    if (!slot.busy) this._next(header.windowId, slot);
    return header;
  }

  /** Forgets frame numbering (a new connection may restart it). */
  reset() {
    this.slots.clear();
  }

  forget(windowId) {
    this.slots.delete(windowId);
  }

  async _next(windowId, slot) {
    const job = slot.pending;
    slot.pending = null;
    if (!job) return;
    const options = this.optionsFor(windowId);
    if (options === null) return;
    slot.busy = true;
    try {
      const blob = new Blob([new Uint8Array(job.buffer, job.header.payloadOffset, job.header.payloadLength)], { type: 'image/jpeg' });
      const bitmap = await this.decode(blob, options);
      if (this.slots.get(windowId) === slot && isNewerSeq(job.header.seq, slot.lastSeq)) {
        slot.lastSeq = job.header.seq;
        this.onDecoded(windowId, bitmap, job.header);
      } else {
        bitmap.close?.();
      }
    } catch {
      // a corrupt frame is skipped
    } finally {
      slot.busy = false;
    }
    if (slot.pending) this._next(windowId, slot);
  }
}
