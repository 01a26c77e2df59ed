// Corvane web client: entry point and application state.
//
// Module layout (no build step; plain ES modules):
//   protocol.js   message builders, binary frame header, backoff, UUIDs   (pure)
//   axtree.js     accessibility tree store: snapshots and deltas          (pure)
//   keyboard.js   text-field diffing to typeText/keystroke, key codes    (pure)
//   gestures.js   touch gesture classification                            (pure)
//   viewport.js   fit/zoom/pan and screen -> image pixel mapping          (pure)
//   connection.js WebSocket with reconnect backoff and idle heartbeat
//   frames.js     JPEG decoding with createImageBitmap, stale frames dropped
//   axview.js     accessible HTML rendering of the accessibility tree
//   viewer.js     window view: canvas, touch input, typing bar
//   main.js       screens, connect flow, window list, message dispatch
// The pure modules import nothing from the DOM and are tested with
// `node --test web/test/`.
//
// Everything received from the desktop (titles, app names, element text) is
// put on the page with textContent or attribute values only.

import { msg, uuidV4 } from './protocol.js';
import { AXTree } from './axtree.js';
import { Connection, fragmentDeviceId, socketUrl } from './connection.js';
import { FrameDecoder } from './frames.js';
import { AXView } from './axview.js';
import { Viewer } from './viewer.js';

const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------- storage

// Trust and the PIN belong to one desktop: through a relay many desktops
// share the page's host, told apart by the device id in the fragment.
const desktopKey = location.host + (fragmentDeviceId(location) ? `#${fragmentDeviceId(location)}` : '');
const KEYS = {
  deviceId: 'corvane.deviceId',
  deviceName: 'corvane.deviceName',
  trusted: `corvane.trusted.${desktopKey}`,
  pin: `corvane.pin.${desktopKey}`,
};

function load(storage, key) {
  try { return storage.getItem(key); } catch { return null; }
}
function save(storage, key, value) {
  try {
    if (value === null) storage.removeItem(key);
    else storage.setItem(key, value);
  } catch { /* storage unavailable (private mode) */ }
}

function deviceId() {
  let id = load(localStorage, KEYS.deviceId);
  if (!id || !/^[0-9a-f-]{36}$/i.test(id)) {
    id = crypto.randomUUID ? crypto.randomUUID() : uuidV4((n) => crypto.getRandomValues(new Uint8Array(n)));
    save(localStorage, KEYS.deviceId, id);
  }
  return id;
}

function defaultName() {
  const ua = navigator.userAgent;
  if (/iPhone/.test(ua)) return 'iPhone';
  if (/iPad/.test(ua)) return 'iPad';
  if (/Android/.test(ua)) return 'Android phone';
  return 'Phone';
}

function deviceName() {
  return (load(localStorage, KEYS.deviceName) || '').trim() || defaultName();
}

// ---------------------------------------------------------------- state

const state = {
  phase: 'setup',        // setup | requesting | connected | reconnecting
  admitted: false,
  autoRequest: false,    // the current request relies on being trusted
  requestSentAt: 0,
  pinDigits: '',
  windows: [],
  viewing: null,         // windowId shown in the viewer
  trees: new Map(),      // windowId -> AXTree
  lastRaw: new Map(),    // windowId -> last frame ArrayBuffer
  thumbs: new Map(),     // windowId -> ImageBitmap (small)
  thumbAt: new Map(),    // windowId -> when its thumbnail was last taken from the full frame
  lastAckAt: 0,
  pendingFocusAfterReconnect: null,
};

const conn = new Connection(socketUrl(location));
const decoder = new FrameDecoder(onDecoded, (windowId) => (
  windowId === state.viewing ? {} : { resizeWidth: 192, resizeQuality: 'low' }
));

// ---------------------------------------------------------------- screens

const screens = ['connect-screen', 'windows-screen', 'viewer-screen'];
function show(screen) {
  for (const s of screens) $(s).hidden = s !== screen;
}
function currentScreen() {
  return screens.find((s) => !$(s).hidden) || null;
}

let toastTimer = null;
function toast(text) {
  const t = $('toast');
  t.textContent = text;
  t.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { t.hidden = true; }, 4000);
}

function banner(text) {
  const b = $('banner');
  b.textContent = text || '';
  b.hidden = !text;
}

// ---------------------------------------------------------------- connect screen

function renderPin() {
  const dots = $('pin-display').children;
  for (let i = 0; i < dots.length; i++) dots[i].classList.toggle('filled', i < state.pinDigits.length);
  $('pin-display').setAttribute('aria-label', `PIN: ${state.pinDigits.length} of 4 digits entered`);
  $('connect-button').disabled = state.pinDigits.length !== 4;
}

function showForm(message) {
  state.phase = 'setup';
  show('connect-screen');
  $('connect-form').hidden = false;
  $('connect-status').hidden = true;
  state.pinDigits = '';
  renderPin();
  if (message) toast(message);
}

function showStatus({ title, detail = '', busy = false, error = false, retry = false, cancel = false }) {
  show('connect-screen');
  $('connect-form').hidden = true;
  const card = $('connect-status');
  card.hidden = false;
  card.classList.toggle('error', error);
  $('status-title').textContent = title;
  $('status-detail').textContent = detail;
  $('status-spinner').hidden = !busy;
  $('status-retry').hidden = !retry;
  $('status-cancel').hidden = !cancel;
  (retry ? $('status-retry') : cancel ? $('status-cancel') : $('status-title')).focus?.();
}

function sendConnectionRequest() {
  state.requestSentAt = performance.now();
  conn.send(msg.connectionRequest(deviceId(), deviceName(), state.autoRequest ? (load(sessionStorage, KEYS.pin) || '') : state.pinDigits));
}

function startRequest(auto) {
  state.phase = 'requesting';
  state.autoRequest = auto;
  if (auto) showStatus({ title: 'Connecting…', detail: 'This device is trusted by the desktop.', busy: true, cancel: true });
  else showStatus({ title: 'Waiting for approval on the desktop', detail: 'Accept the request in the dialog on the desktop.', busy: true, cancel: true });
  if (conn.isOpen) sendConnectionRequest();
  else conn.open();
}

function bindConnectScreen() {
  const name = $('device-name');
  name.value = deviceName();
  name.addEventListener('change', () => save(localStorage, KEYS.deviceName, name.value.trim() || null));
  $('device-id').textContent = deviceId();
  $('keypad').addEventListener('click', (ev) => {
    const b = ev.target.closest('button');
    if (!b) return;
    if (b.dataset.digit !== undefined && state.pinDigits.length < 4) state.pinDigits += b.dataset.digit;
    else if (b.dataset.key === 'back') state.pinDigits = state.pinDigits.slice(0, -1);
    else if (b.dataset.key === 'clear') state.pinDigits = '';
    renderPin();
  });
  // hardware keyboards and desktop browsers can type the PIN
  document.addEventListener('keydown', (ev) => {
    if (currentScreen() !== 'connect-screen' || $('connect-form').hidden || ev.target === name) return;
    if (/^[0-9]$/.test(ev.key) && state.pinDigits.length < 4) state.pinDigits += ev.key;
    else if (ev.key === 'Backspace') state.pinDigits = state.pinDigits.slice(0, -1);
    else if (ev.key === 'Enter' && state.pinDigits.length === 4) { $('connect-button').click(); return; }
    else return;
    renderPin();
  });
  $('connect-button').addEventListener('click', () => {
    save(localStorage, KEYS.deviceName, name.value.trim() || null);
    if (state.pinDigits.length === 4) startRequest(false);
  });
  $('status-retry').addEventListener('click', () => showForm());
  $('status-cancel').addEventListener('click', () => {
    conn.close();
    showForm();
  });
}

// ---------------------------------------------------------------- window list

function initials(text) {
  return (text || '?').trim().slice(0, 1).toUpperCase() || '?';
}

function renderWindowList() {
  const list = $('window-list');
  const known = new Map([...list.children].map((li) => [Number(li.dataset.windowId), li]));
  const items = [];
  for (const w of state.windows) {
    let li = known.get(w.windowId);
    if (!li) li = makeWindowItem(w);
    updateWindowItem(li, w);
    items.push(li);
  }
  for (let i = 0; i < items.length; i++) {
    if (list.children[i] !== items[i]) list.insertBefore(items[i], list.children[i] || null);
  }
  while (list.children.length > items.length) list.lastElementChild.remove();
  $('windows-empty').hidden = state.windows.length > 0;
}

function makeWindowItem(w) {
  const li = document.createElement('li');
  li.className = 'window-item';
  li.dataset.windowId = String(w.windowId);
  const b = document.createElement('button');
  b.type = 'button';
  const icon = document.createElement('span');
  icon.className = 'icon-fallback';
  icon.setAttribute('aria-hidden', 'true');
  const names = document.createElement('span');
  names.className = 'names';
  const title = document.createElement('span');
  title.className = 'title';
  const app = document.createElement('span');
  app.className = 'app';
  names.append(title, app);
  const thumb = document.createElement('canvas');
  thumb.width = 192;
  thumb.height = 128;
  thumb.setAttribute('aria-hidden', 'true');
  b.append(icon, names, thumb);
  b.addEventListener('click', () => openWindow(Number(li.dataset.windowId)));
  li.append(b);
  return li;
}

const failedIcons = new Set();

function updateWindowItem(li, w) {
  const b = li.firstElementChild;
  const [iconSlot, names] = b.children;
  names.children[0].textContent = w.title || w.app || 'Untitled';
  names.children[1].textContent = w.isMobileMode ? `${w.app} · phone size` : w.app;
  b.setAttribute('aria-label', `${w.title || 'Untitled'}, ${w.app}`);
  // Icons come from the agent's own /icons/ path only.
  const url = typeof w.iconUrl === 'string' && /^\/icons\/[^/?#]+$/.test(w.iconUrl) && !failedIcons.has(w.iconUrl) ? w.iconUrl : null;
  if (url && !(iconSlot.tagName === 'IMG' && iconSlot.getAttribute('src') === url)) {
    const img = document.createElement('img');
    img.alt = '';
    img.src = url;
    img.addEventListener('error', () => {
      failedIcons.add(url);
      const fb = document.createElement('span');
      fb.className = 'icon-fallback';
      fb.setAttribute('aria-hidden', 'true');
      fb.textContent = initials(w.app);
      img.replaceWith(fb);
    }, { once: true });
    iconSlot.replaceWith(img);
  } else if (!url && iconSlot.tagName !== 'IMG') {
    iconSlot.textContent = initials(w.app);
  }
  drawThumb(w.windowId);
}

function drawThumb(windowId) {
  const bmp = state.thumbs.get(windowId);
  const li = $('window-list').querySelector(`li[data-window-id="${windowId}"]`);
  if (!bmp || !li) return;
  const c = li.querySelector('canvas');
  const ctx = c.getContext('2d');
  const s = Math.min(c.width / bmp.width, c.height / bmp.height);
  const w = bmp.width * s;
  const h = bmp.height * s;
  ctx.clearRect(0, 0, c.width, c.height);
  ctx.drawImage(bmp, (c.width - w) / 2, (c.height - h) / 2, w, h);
}

function windowById(id) {
  return state.windows.find((w) => w.windowId === id) || null;
}

// ---------------------------------------------------------------- viewer

const viewer = new Viewer({
  stage: $('stage'),
  canvas: $('frame-canvas'),
  wait: $('stage-wait'),
  typingBar: $('typing-bar'),
  typeField: $('type-field'),
}, (m) => conn.send(m));

const axView = new AXView($('ax-root'), {
  onAction: (action, elementId) => conn.send(msg.inputAction(action, elementId, state.viewing)),
});

function openWindow(windowId, { push = true } = {}) {
  const w = windowById(windowId);
  if (!w) return;
  state.viewing = windowId;
  conn.send(msg.windowFocus(windowId));
  show('viewer-screen');
  viewer.open(windowId);
  updateViewerHeader();
  renderAX();
  // show the latest frame we hold at full size until a new one arrives
  const raw = state.lastRaw.get(windowId);
  if (raw) {
    decoder.forget(windowId);
    decoder.push(raw);
  }
  if (push) history.pushState({ windowId }, '', location.href);
}

function closeViewer() {
  state.viewing = null;
  viewer.setTypingOpen(false);
  $('keyboard-button').setAttribute('aria-pressed', 'false');
  viewer.close();
  show('windows-screen');
  renderWindowList();
}

function updateViewerHeader() {
  const w = windowById(state.viewing);
  if (!w) return;
  $('viewer-title').textContent = w.title || w.app || 'Untitled';
  $('viewer-app').textContent = w.app;
  $('phone-size-button').setAttribute('aria-pressed', String(!!w.isMobileMode));
  $('phone-size-button').removeAttribute('aria-busy');
}

function renderAX() {
  if (state.viewing === null) return;
  const tree = state.trees.get(state.viewing);
  $('ax-empty').hidden = !!(tree && tree.root);
  axView.render(tree || null);
}

function selectTab(which) {
  const picture = which === 'picture';
  $('tab-picture').setAttribute('aria-selected', String(picture));
  $('tab-elements').setAttribute('aria-selected', String(!picture));
  $('stage').hidden = !picture;
  $('ax-panel').hidden = picture;
  if (picture) viewer.open(state.viewing);
}

function bindViewer() {
  $('back-button').addEventListener('click', () => history.back());
  window.addEventListener('popstate', () => {
    if (currentScreen() === 'viewer-screen') closeViewer();
  });
  $('tab-picture').addEventListener('click', () => selectTab('picture'));
  $('tab-elements').addEventListener('click', () => selectTab('elements'));
  $('phone-size-button').addEventListener('click', () => {
    const w = windowById(state.viewing);
    if (!w) return;
    conn.send(w.isMobileMode ? msg.windowRestore(w.windowId) : msg.windowResize(w.windowId));
    $('phone-size-button').setAttribute('aria-busy', 'true');
  });
  $('keyboard-button').addEventListener('click', () => {
    const open = !viewer.typingOpen;
    viewer.setTypingOpen(open);
    $('keyboard-button').setAttribute('aria-pressed', String(open));
  });
  $('disconnect-button').addEventListener('click', () => {
    conn.close();
    state.admitted = false;
    save(sessionStorage, KEYS.pin, null);
    banner('');
    showForm();
  });
}

// ---------------------------------------------------------------- frames

function onDecoded(windowId, bitmap, header) {
  if (windowId === state.viewing) {
    // keep a small copy for the list as well, refreshed once a second
    const now = performance.now();
    if (now - (state.thumbAt.get(windowId) || -Infinity) >= 1000) {
      state.thumbAt.set(windowId, now);
      createImageBitmap(bitmap, { resizeWidth: 192, resizeQuality: 'low' }).then(setThumb.bind(null, windowId), () => {});
    }
    viewer.setBitmap(bitmap);
  } else {
    setThumb(windowId, bitmap);
  }
  void header;
}

function setThumb(windowId, bitmap) {
  const old = state.thumbs.get(windowId);
  if (old && old !== bitmap) old.close?.();
  state.thumbs.set(windowId, bitmap);
  if (currentScreen() === 'windows-screen') drawThumb(windowId);
}

function onFrame(buffer) {
  if (!state.admitted) return;
  const header = decoder.push(buffer);
  if (!header) return;
  state.lastRaw.set(header.windowId, buffer);
  const now = performance.now();
  if (now - state.lastAckAt >= 250) {
    state.lastAckAt = now;
    conn.send(msg.ack(header.seq, header.timestamp));
  }
}

// ---------------------------------------------------------------- messages

function admitted() {
  state.admitted = true;
  state.phase = 'connected';
  banner('');
  if (document.visibilityState === 'visible') conn.send(msg.streamControl('resume'));
  if (state.viewing !== null && windowById(state.viewing)) {
    show('viewer-screen');
    conn.send(msg.windowFocus(state.viewing));
  } else if (currentScreen() !== 'viewer-screen') {
    show('windows-screen');
    renderWindowList();
  }
}

const ERROR_TEXT = {
  AX_ELEMENT_STALE: 'That element is no longer available on the desktop.',
  AX_ACTION_FAILED: 'The desktop could not perform that action.',
  AX_PERMISSION_REVOKED: 'The desktop no longer allows accessibility access.',
  CAPTURE_PERMISSION_REVOKED: 'The desktop no longer allows screen recording.',
  WINDOW_NOT_FOUND: 'That window is gone.',
  INPUT_INJECTION_FAILED: 'The desktop could not deliver the input.',
  SESSION_TIMEOUT: 'The session timed out.',
  INTERNAL_ERROR: 'Something went wrong on the desktop.',
  DISPLAY_LOST: 'The display showing the window went away.',
  CLIPBOARD_TOO_LARGE: 'The clipboard content is too large.',
};

const handlers = {
  connectionResponse(m) {
    if (m.accepted === true) {
      if (m.trusted === true) save(localStorage, KEYS.trusted, '1');
      if (!state.autoRequest && state.pinDigits.length === 4) save(sessionStorage, KEYS.pin, state.pinDigits);
      state.pinDigits = '';
      admitted();
      return;
    }
    state.admitted = false;
    conn.close();
    if (state.autoRequest) {
      save(localStorage, KEYS.trusted, null);
      showForm('This device is no longer trusted. Enter the PIN to connect.');
      return;
    }
    // Both a wrong PIN and a refusal answer "not accepted"; a refusal takes
    // a person at the desktop, so a very quick answer means the PIN.
    const quick = performance.now() - state.requestSentAt < 1500;
    state.phase = 'setup';
    if (quick) {
      showStatus({ title: 'Wrong PIN', detail: 'Check the PIN in the desktop\u2019s menu bar and try again. After several wrong tries the desktop waits a few minutes.', error: true, retry: true });
    } else {
      showStatus({ title: 'Connection declined', detail: 'The request was declined on the desktop.', error: true, retry: true });
    }
  },

  authResult(m) {
    if (m.success === true) admitted();
    else handlers.resumeResult({ success: false });
  },

  resumeResult(m) {
    if (m.success === true) {
      // The agent replays what we missed, then the current window list and
      // tree: rebuild from those.
      state.trees.clear();
      decoder.reset();
      admitted();
      return;
    }
    save(sessionStorage, KEYS.pin, null);
    if (load(localStorage, KEYS.trusted)) {
      state.autoRequest = true;
      sendConnectionRequest();
      return;
    }
    state.admitted = false;
    conn.close();
    banner('');
    showForm('The desktop started a new session. Enter its PIN to connect again.');
  },

  windowList(m) {
    if (!Array.isArray(m.windows)) return;
    state.windows = m.windows.filter((w) => w && Number.isInteger(w.windowId)).map((w) => ({
      windowId: w.windowId,
      app: typeof w.app === 'string' ? w.app : '',
      title: typeof w.title === 'string' ? w.title : '',
      iconUrl: typeof w.iconUrl === 'string' ? w.iconUrl : null,
      isMobileMode: w.isMobileMode === true,
    }));
    const ids = new Set(state.windows.map((w) => w.windowId));
    for (const id of [...state.trees.keys()]) if (!ids.has(id)) state.trees.delete(id);
    for (const id of [...state.thumbs.keys()]) if (!ids.has(id)) { state.thumbs.get(id).close?.(); state.thumbs.delete(id); }
    for (const id of [...state.lastRaw.keys()]) if (!ids.has(id)) state.lastRaw.delete(id);
    if (state.viewing !== null && !ids.has(state.viewing)) {
      toast('The window was closed on the desktop.');
      if (currentScreen() === 'viewer-screen') history.back();
      else state.viewing = null;
    }
    if (currentScreen() === 'windows-screen') renderWindowList();
    if (currentScreen() === 'viewer-screen') updateViewerHeader();
  },

  axTreeSnapshot(m) {
    if (!Number.isInteger(m.windowID)) return;
    state.trees.set(m.windowID, AXTree.fromSnapshot(m.tree));
    if (m.windowID === state.viewing) renderAX();
  },

  axTreeDelta(m) {
    const tree = state.trees.get(m.windowID);
    if (!tree) return; // no snapshot to apply it to
    tree.applyDelta(m.changes);
    if (m.windowID === state.viewing) renderAX();
  },

  error(m) {
    toast(ERROR_TEXT[m.code] || 'The desktop reported an error.');
  },

  sessionEnding(m) {
    if (m.reconnectAllowed === true) return; // the socket close drives the reconnect
    state.admitted = false;
    conn.close();
    showForm(typeof m.reason === 'string' && m.reason ? `Session ended: ${m.reason}` : 'The session ended.');
  },
};

// ---------------------------------------------------------------- connection life cycle

conn.onopen = () => {
  decoder.reset();
  if (state.phase === 'requesting') {
    sendConnectionRequest();
  } else if (state.phase === 'reconnecting') {
    const pin = load(sessionStorage, KEYS.pin);
    if (pin) {
      conn.send(msg.resumeSession(pin, 0));
    } else {
      state.autoRequest = true;
      sendConnectionRequest();
    }
  }
};

conn.onmessage = (m) => {
  const h = Object.prototype.hasOwnProperty.call(handlers, m.type) ? handlers[m.type] : null;
  if (h) h(m);
};

conn.onframe = onFrame;

conn.onclose = (willRetry, delay) => {
  if (state.admitted || state.phase === 'reconnecting') {
    state.admitted = false;
    state.phase = 'reconnecting';
    if (willRetry) banner(`Connection lost. Reconnecting in ${Math.ceil(delay / 1000)} s…`);
    return;
  }
  if (state.phase === 'requesting') {
    conn.close();
    state.phase = 'setup';
    showStatus({ title: 'Could not reach the desktop', detail: 'Check that the desktop agent is running and this phone is on the same network.', error: true, retry: true });
  }
};

document.addEventListener('visibilitychange', () => {
  if (!state.admitted) {
    if (document.visibilityState === 'visible' && state.phase === 'reconnecting') conn.reconnectNow();
    return;
  }
  conn.send(msg.streamControl(document.visibilityState === 'hidden' ? 'pause' : 'resume'));
});

window.addEventListener('online', () => {
  if (state.phase === 'reconnecting') conn.reconnectNow();
});

// ---------------------------------------------------------------- start

// Keep the screens inside the visible area when the on-screen keyboard
// covers part of the layout viewport (iOS does not resize it).
function trackVisualViewport() {
  const vv = window.visualViewport;
  if (!vv) return;
  const apply = () => {
    document.documentElement.style.setProperty('--vvh', `${Math.round(vv.height)}px`);
    document.documentElement.style.setProperty('--vvtop', `${Math.round(vv.offsetTop)}px`);
  };
  vv.addEventListener('resize', apply);
  vv.addEventListener('scroll', apply);
  apply();
}

function start() {
  trackVisualViewport();
  bindConnectScreen();
  bindViewer();
  history.replaceState({}, '', location.href);
  if (load(localStorage, KEYS.trusted)) {
    startRequest(true);
  } else if (load(sessionStorage, KEYS.pin)) {
    // a reload within the same tab resumes without asking again
    state.phase = 'reconnecting';
    showStatus({ title: 'Connecting…', busy: true, cancel: true });
    conn.open();
  } else {
    showForm();
  }
  if ('serviceWorker' in navigator && window.isSecureContext) {
    navigator.serviceWorker.register('sw.js').catch(() => { /* e.g. an untrusted certificate */ });
  }
}

start();
