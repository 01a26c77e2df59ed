// The window view: canvas drawing with fit/zoom/pan, touch and mouse input
// turned into clicks, drags and scrolls in image pixels, and the typing bar.

import { GestureClassifier } from './gestures.js';
import { Viewport } from './viewport.js';
import { diffInput, keyCodeForDomKey, keyForChar, MODIFIER_ORDER } from './keyboard.js';
import { msg } from './protocol.js';

const SCROLL_FLUSH_MS = 50;

export class Viewer {
  /**
   * @param {object} els   DOM elements: stage, canvas, wait, typingBar, typeField
   * @param {(message:object) => void} send
   */
  constructor(els, send) {
    this.els = els;
    this.send = send;
    this.windowId = null;
    this.bitmap = null;
    this.viewport = new Viewport();
    this.gestures = new GestureClassifier();
    this.gestureTimer = null;
    this.dragMode = null;   // 'drag' | 'pan'
    this.dragStart = null;  // image point
    this.scrollAcc = null;  // {x, y, dx, dy}
    this.scrollTimer = null;
    this.drawQueued = false;
    this.modifiers = new Set();
    this.lastValue = '';
    this.ctx = els.canvas.getContext('2d');
    this._bindStage();
    this._bindTyping();
    new ResizeObserver(() => this._resize()).observe(els.stage);
  }

  /** Shows window `windowId`; clears the picture until its frame arrives. */
  open(windowId) {
    if (this.windowId !== windowId) {
      this.setBitmap(null);
      this.viewport.reset();
    }
    this.windowId = windowId;
    this.gestures.cancel();
    this._resize();
  }

  close() {
    this.windowId = null;
    this.setBitmap(null);
  }

  setBitmap(bitmap) {
    if (this.bitmap && this.bitmap !== bitmap) this.bitmap.close?.();
    this.bitmap = bitmap;
    this.els.wait.hidden = !!bitmap;
    if (bitmap) this.viewport.setSizes(this.viewport.viewW, this.viewport.viewH, bitmap.width, bitmap.height);
    this._queueDraw();
  }

  // ---- drawing

  _resize() {
    const { stage, canvas } = this.els;
    const w = stage.clientWidth;
    const h = stage.clientHeight;
    if (!w || !h) return;
    const dpr = window.devicePixelRatio || 1;
    canvas.width = Math.round(w * dpr);
    canvas.height = Math.round(h * dpr);
    this.viewport.setSizes(w, h, this.viewport.imgW, this.viewport.imgH);
    this._queueDraw();
  }

  _queueDraw() {
    if (this.drawQueued) return;
    this.drawQueued = true;
    requestAnimationFrame(() => {
      this.drawQueued = false;
      this._draw();
    });
  }

  _draw() {
    const { ctx } = this;
    const dpr = window.devicePixelRatio || 1;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, this.els.canvas.width, this.els.canvas.height);
    if (!this.bitmap) return;
    const v = this.viewport;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.imageSmoothingQuality = 'high';
    ctx.drawImage(this.bitmap, v.ox, v.oy, v.imgW * v.scale, v.imgH * v.scale);
  }

  // ---- pointer input

  _local(ev) {
    const r = this.els.stage.getBoundingClientRect();
    return { x: ev.clientX - r.left, y: ev.clientY - r.top };
  }

  _bindStage() {
    const { stage } = this.els;
    stage.addEventListener('contextmenu', (ev) => ev.preventDefault());
    stage.addEventListener('pointerdown', (ev) => {
      if (this.windowId === null) return;
      const p = this._local(ev);
      if (ev.pointerType === 'mouse' && ev.button === 2) {
        this._sendAt('rightClick', p.x, p.y);
        return;
      }
      if (ev.pointerType === 'mouse' && ev.button !== 0) return;
      stage.setPointerCapture?.(ev.pointerId);
      this._handle(this.gestures.down(ev.pointerId, p.x, p.y, ev.timeStamp || performance.now()));
    });
    stage.addEventListener('pointermove', (ev) => {
      if (!this.gestures.pointers.has(ev.pointerId)) return;
      const p = this._local(ev);
      this._handle(this.gestures.move(ev.pointerId, p.x, p.y, ev.timeStamp || performance.now()));
    });
    const up = (ev) => {
      if (!this.gestures.pointers.has(ev.pointerId)) return;
      const p = this._local(ev);
      this._handle(this.gestures.up(ev.pointerId, p.x, p.y, ev.timeStamp || performance.now()));
    };
    stage.addEventListener('pointerup', up);
    stage.addEventListener('pointercancel', () => this._handle(this.gestures.cancel()));
    stage.addEventListener('wheel', (ev) => {
      if (this.windowId === null) return;
      ev.preventDefault();
      const p = this._local(ev);
      if (ev.ctrlKey) { // trackpad pinch
        this.viewport.zoomAt(Math.exp(-ev.deltaY / 100), p.x, p.y);
        this._queueDraw();
        return;
      }
      const unit = ev.deltaMode === 1 ? 16 : ev.deltaMode === 2 ? this.viewport.viewH : 1;
      this._accumulateScroll(p.x, p.y, -ev.deltaX * unit, -ev.deltaY * unit);
    }, { passive: false });
  }

  _handle(events) {
    for (const e of events) this._gesture(e);
    if (this.gestureTimer !== null) clearTimeout(this.gestureTimer);
    this.gestureTimer = null;
    const due = this.gestures.nextDeadline();
    if (due !== null) {
      // timeStamp and performance.now() share the same clock
      this.gestureTimer = setTimeout(() => {
        this.gestureTimer = null;
        this._handle(this.gestures.tick(performance.now()));
      }, Math.max(0, due - performance.now()) + 5);
    }
  }

  _sendAt(type, x, y) {
    const p = this.viewport.toImage(x, y);
    if (!p.inside || this.windowId === null || !this.bitmap) return;
    this.send(msg[type](this.windowId, p.x, p.y));
  }

  _gesture(e) {
    const v = this.viewport;
    switch (e.kind) {
      case 'tap': this._sendAt('click', e.x, e.y); break;
      case 'doubleTap': this._sendAt('doubleClick', e.x, e.y); break;
      case 'longPress':
        navigator.vibrate?.(15);
        this._sendAt('rightClick', e.x, e.y);
        break;
      case 'dragStart':
        this.dragMode = v.isZoomed ? 'pan' : 'drag';
        this.dragStart = v.toImage(e.x, e.y);
        break;
      case 'dragMove':
        if (this.dragMode === 'pan') {
          v.panBy(e.dx, e.dy);
          this._queueDraw();
        }
        break;
      case 'dragEnd':
        if (this.dragMode === 'drag' && this.dragStart && this.windowId !== null && this.bitmap) {
          const end = v.toImage(e.x, e.y);
          if (this.dragStart.inside) this.send(msg.drag(this.windowId, this.dragStart.x, this.dragStart.y, end.x, end.y));
        }
        this.dragMode = null;
        this.dragStart = null;
        break;
      case 'scroll':
        this._accumulateScroll(e.x, e.y, e.dx, e.dy);
        break;
      case 'pinch':
        v.zoomAt(e.scale, e.x, e.y);
        v.panBy(e.dx, e.dy);
        this._queueDraw();
        break;
      default:
    }
  }

  // Screen distances become image pixels; the content follows the fingers.
  _accumulateScroll(x, y, dx, dy) {
    const v = this.viewport;
    if (!this.scrollAcc) this.scrollAcc = { x, y, dx: 0, dy: 0 };
    this.scrollAcc.dx += v.toImageDistance(dx);
    this.scrollAcc.dy += v.toImageDistance(dy);
    if (this.scrollTimer === null) this.scrollTimer = setTimeout(() => this._flushScroll(), SCROLL_FLUSH_MS);
  }

  _flushScroll() {
    this.scrollTimer = null;
    const acc = this.scrollAcc;
    this.scrollAcc = null;
    if (!acc || this.windowId === null || !this.bitmap) return;
    if (Math.abs(acc.dx) < 1 && Math.abs(acc.dy) < 1) return;
    const p = this.viewport.toImage(acc.x, acc.y);
    this.send(msg.scroll(this.windowId, p.x, p.y, Math.trunc(acc.dx), Math.trunc(acc.dy)));
  }

  // ---- typing

  get typingOpen() {
    return !this.els.typingBar.hidden;
  }

  setTypingOpen(open) {
    this.els.typingBar.hidden = !open;
    if (open) this.els.typeField.focus({ preventScroll: true });
    else this.els.typeField.blur();
    this._resize();
  }

  _mods() {
    return MODIFIER_ORDER.filter((m) => this.modifiers.has(m));
  }

  _clearMods() {
    this.modifiers.clear();
    for (const b of this.els.typingBar.querySelectorAll('[data-mod]')) b.setAttribute('aria-pressed', 'false');
  }

  sendKey(keyCode, extraMods = []) {
    const mods = [...new Set([...this._mods(), ...extraMods])];
    this.send(msg.keystroke(keyCode, MODIFIER_ORDER.filter((m) => mods.includes(m))));
    this._clearMods();
  }

  _resetField() {
    this.els.typeField.value = '';
    this.lastValue = '';
  }

  _syncField() {
    const field = this.els.typeField;
    const mods = this._mods();
    const messages = diffInput(this.lastValue, field.value, mods);
    if (mods.length && messages.length) {
      // Characters sent as shortcuts were not typed remotely: take them out
      // of the field so it keeps mirroring the remote text.
      const shortcut = messages.some((m) => m.type === 'keystroke' && m.keyCode !== 51);
      if (shortcut) field.value = this.lastValue;
      this._clearMods();
    }
    this.lastValue = field.value;
    for (const m of messages) this.send(m);
    if (this.lastValue.length > 400) this._resetField();
  }

  _bindTyping() {
    const { typingBar, typeField } = this.els;
    typeField.addEventListener('input', (ev) => {
      if (ev.isComposing) return;
      this._syncField();
    });
    typeField.addEventListener('compositionend', () => this._syncField());
    typeField.addEventListener('beforeinput', (ev) => {
      if (ev.inputType === 'insertLineBreak' || ev.inputType === 'insertParagraph') {
        ev.preventDefault();
        this._syncField();
        this.sendKey(36);
        this._resetField();
      } else if (ev.inputType === 'deleteContentBackward' && typeField.value === '') {
        this.sendKey(51);
      }
    });
    typeField.addEventListener('keydown', (ev) => {
      if (ev.isComposing || ev.keyCode === 229) return;
      const hw = [];
      if (ev.metaKey) hw.push('cmd');
      if (ev.ctrlKey) hw.push('ctrl');
      if (ev.altKey) hw.push('opt');
      const code = keyCodeForDomKey(ev.key);
      if (ev.key === 'Backspace' && typeField.value !== '' && !hw.length) return; // the field edit carries it
      if (ev.key === 'Backspace' && typeField.value === '') {
        ev.preventDefault();
        this.sendKey(51, hw);
        return;
      }
      if (code !== null) {
        ev.preventDefault();
        if (ev.shiftKey && ev.key !== 'Enter') hw.push('shift');
        this._syncField();
        this.sendKey(code, hw);
        if (ev.key === 'Enter') this._resetField();
        return;
      }
      if (hw.length && ev.key.length === 1) {
        const k = keyForChar(ev.key);
        if (k) {
          ev.preventDefault();
          if (k.shift || ev.shiftKey) hw.push('shift');
          this.sendKey(k.keyCode, hw);
        }
      }
    });

    // Buttons of the extra-keys bar keep the focus in the text field so the
    // phone keyboard stays up.
    for (const type of ['pointerdown', 'mousedown']) {
      typingBar.addEventListener(type, (ev) => {
        if (ev.target.closest('button')) ev.preventDefault();
      });
    }
    typingBar.addEventListener('click', (ev) => {
      const b = ev.target.closest('button');
      if (!b) return;
      if (b.dataset.mod) {
        const on = !this.modifiers.has(b.dataset.mod);
        if (on) this.modifiers.add(b.dataset.mod);
        else this.modifiers.delete(b.dataset.mod);
        b.setAttribute('aria-pressed', String(on));
      } else if (b.dataset.key) {
        const code = keyCodeForDomKey(b.dataset.key);
        if (code !== null) {
          this._syncField();
          this.sendKey(code);
          if (b.dataset.key === 'Enter') this._resetField();
        }
      }
      typeField.focus({ preventScroll: true });
    });
  }
}
