// Helpers shared by the browser tests: ports, polling, the canvas, trees and
// a phone-like headless Chromium.

import assert from 'node:assert/strict';
import net from 'node:net';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const WAIT = 15_000; // generous ceiling for every UI wait

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.unref();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port: p } = s.address();
      s.close(() => resolve(p));
    });
  });
}

export async function poll(fn, check, message, timeout = WAIT) {
  const deadline = Date.now() + timeout;
  let value;
  for (;;) {
    value = await fn();
    if (check(value)) return value;
    if (Date.now() > deadline) assert.fail(`${message}; last value: ${JSON.stringify(value)}`);
    await new Promise((r) => setTimeout(r, 150));
  }
}

// Fraction of distinct colours on the canvas; 0 when it is blank or one colour.
export function canvasContent(p) {
  return p.evaluate(() => {
    const c = document.getElementById('frame-canvas');
    if (!c || !c.width || !c.height) return { width: 0, height: 0, colours: 0 };
    const g = c.getContext('2d');
    const { data } = g.getImageData(0, 0, c.width, c.height);
    const seen = new Set();
    let opaque = 0;
    for (let i = 0; i < data.length; i += 4 * 7) {
      if (data[i + 3] > 0) opaque++;
      seen.add(((data[i] >> 4) << 8) | ((data[i + 1] >> 4) << 4) | (data[i + 2] >> 4));
    }
    return { width: c.width, height: c.height, colours: opaque ? seen.size : 0 };
  });
}

export function findNode(node, check) {
  if (!node) return null;
  if (check(node)) return node;
  for (const c of node.children || []) {
    const hit = findNode(c, check);
    if (hit) return hit;
  }
  return null;
}

// A fresh phone-sized, touch-enabled headless Chromium with its own profile.
export function launchPhone(chromiumBin, work) {
  // a fresh profile per run; the persistent context is how Playwright takes one
  return chromium.launchPersistentContext(path.join(work, 'chromium-profile'), {
    executablePath: chromiumBin,
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
    ignoreHTTPSErrors: true,
    viewport: { width: 390, height: 844 },
    deviceScaleFactor: 2,
    hasTouch: true,
    isMobile: true,
  });
}
