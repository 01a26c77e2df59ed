// Service worker: caches the app shell (page, scripts, styles, app icons)
// so the client opens instantly. Frames and messages travel over the
// WebSocket and are never cached; window icons (/icons/<bundle>.png) and
// /auto-token always go to the network.

const CACHE = 'corvane-shell-v1';
const SHELL = [
  './',
  'index.html',
  'manifest.json',
  'css/app.css',
  'js/main.js',
  'js/protocol.js',
  'js/axtree.js',
  'js/keyboard.js',
  'js/gestures.js',
  'js/viewport.js',
  'js/connection.js',
  'js/frames.js',
  'js/axview.js',
  'js/viewer.js',
  'icons/app-icon.svg',
  'icons/app-icon-192.png',
  'icons/app-icon-512.png',
];

const shellUrls = () => new Set(SHELL.map((p) => new URL(p, self.registration.scope).href));

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(CACHE).then((cache) => cache.addAll(SHELL)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches.keys()
      .then((keys) => Promise.all(keys.filter((k) => k.startsWith('corvane-') && k !== CACHE).map((k) => caches.delete(k))))
      .then(() => self.clients.claim()),
  );
});

// Network first, so a changed client is picked up while the desktop is
// reachable; the cached shell only answers when the network fails.
self.addEventListener('fetch', (event) => {
  const req = event.request;
  if (req.method !== 'GET') return;
  const url = new URL(req.url);
  if (url.origin !== self.location.origin) return;
  url.hash = '';
  url.search = '';
  const isNavigation = req.mode === 'navigate';
  const key = isNavigation ? new URL('index.html', self.registration.scope).href : url.href;
  if (!isNavigation && !shellUrls().has(key)) return;
  event.respondWith(
    fetch(req).then((res) => {
      if (res.ok && res.type === 'basic') {
        const copy = res.clone();
        caches.open(CACHE).then((cache) => cache.put(key, copy));
      }
      return res;
    }).catch(() => caches.match(key).then((hit) => hit || Response.error())),
  );
});
