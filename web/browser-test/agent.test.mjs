// Drives the phone web client in headless Chromium against the real agent
// running on the simulated desktop: PIN pairing, the window list, live frames
// on the canvas, pressing a button through the element view and by tapping
// the picture, typing, and coming back by itself after the agent restarts.
//
// Run: CORVANE_AGENT=build/bin/corvane-agent node --test web/browser-test/
// Needs /usr/bin/chromium (or CORVANE_CHROMIUM) and `npm ci` in this folder.
// Screenshots go to a temp dir outside the repo, kept (and printed) only when
// a test fails; set CORVANE_SHOTS to keep them in a directory of your choice.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { WAIT, canvasContent, findNode, freePort, launchPhone, poll } from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..');
const agentBin = process.env.CORVANE_AGENT || path.join(repo, 'build', 'bin', 'corvane-agent');
const chromiumBin = process.env.CORVANE_CHROMIUM || '/usr/bin/chromium';

let work;       // temp dir: HOME, config, TMPDIR, browser profile
let shots;      // screenshot dir
let agent;      // child process
let agentLog = '';
let port;
let context;
let page;
const pageProblems = [];
const snapshots = new Map(); // windowID -> latest accessibility tree snapshot seen on the socket
const talk = [];             // types of the page's messages, '>' sent and '<' received
let failed = false;


function startAgent() {
  const home = path.join(work, 'home');
  const config = path.join(work, 'config');
  const tmp = path.join(work, 'tmp');
  for (const d of [home, path.join(config, 'corvane'), tmp]) fs.mkdirSync(d, { recursive: true });
  // keep what the agent saved before (trusted devices) when it is started again
  const settingsFile = path.join(config, 'corvane', 'settings.json');
  let settings = {};
  try { settings = JSON.parse(fs.readFileSync(settingsFile, 'utf8')); } catch { /* first start */ }
  fs.writeFileSync(settingsFile, JSON.stringify({ ...settings, 'com.corvane.agent.serverPort': port }));

  agent = spawn(agentBin, ['--platform', 'sim', '--pwa-path', path.join(repo, 'web')], {
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: config,
      TMPDIR: tmp,
      CORVANE_SIM_PROMPT_ANSWER: 'acceptAndTrust',
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });

  let stdout = '';
  let stderr = '';
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`agent did not start in time:\n${agentLog}`)), WAIT);
    const fail = (why) => { clearTimeout(timer); reject(new Error(`${why}\n${agentLog}`)); };
    agent.on('error', (e) => fail(`cannot start ${agentBin}: ${e.message}`));
    agent.on('exit', (code, sig) => fail(`agent exited early (code ${code}, signal ${sig})`));
    agent.stdout.on('data', (d) => { stdout += d; agentLog += d; });
    agent.stderr.on('data', (d) => {
      agentLog += d;
      stderr += d;
      if (stderr.includes('[SessionManager] Device ID: ')) { clearTimeout(timer); resolve(); }
    });
    agent.stdoutText = () => stdout;
  });
}

async function readPin() {
  // The agent hands the PIN to same-machine callers; its stdout prints it too.
  const deadline = Date.now() + WAIT;
  let lastError;
  while (Date.now() < deadline) {
    try {
      const res = await context.request.get(`https://localhost:${port}/auto-token`);
      const body = (await res.text()).trim();
      if (res.ok() && /^\d{4}$/.test(body)) return body;
      lastError = new Error(`auto-token answered ${res.status()} ${body}`);
    } catch (e) {
      lastError = e;
    }
    const printed = /PIN:\s+(\d{4})/.exec(agent.stdoutText());
    if (printed) return printed[1];
    await new Promise((r) => setTimeout(r, 200));
  }
  throw lastError || new Error('no PIN');
}

async function shot(name) {
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
}



// A digest of the canvas pixels, to tell whether the picture changed.
function canvasHash(p) {
  return p.evaluate(() => {
    const c = document.getElementById('frame-canvas');
    if (!c || !c.width || !c.height) return '';
    const { data } = c.getContext('2d').getImageData(0, 0, c.width, c.height);
    let h = 0x811c9dc5;
    for (let i = 0; i < data.length; i++) h = Math.imul(h ^ data[i], 0x01000193) >>> 0;
    return `${c.width}x${c.height}:${h.toString(16)}`;
  });
}

async function stableCanvasHash() {
  let last = await canvasHash(page);
  return poll(async () => {
    await new Promise((r) => setTimeout(r, 300));
    const now = await canvasHash(page);
    const same = now === last;
    last = now;
    return same ? now : '';
  }, (h) => h !== '', 'canvas picture settles');
}


async function currentCount(ax) {
  const text = await poll(() => ax.getByText(/^Count: \d+$/).allTextContents(), (t) => t.length === 1,
    'element view shows one count');
  return Number(/\d+/.exec(text[0])[0]);
}

async function openWindow(title) {
  await page.locator('#window-list .window-item', { hasText: title }).first().tap({ timeout: WAIT });
  await page.locator('#viewer-screen').waitFor({ state: 'visible', timeout: WAIT });
  await poll(() => page.locator('#viewer-title').textContent(), (t) => t.includes(title),
    `viewer shows ${title}`);
}

before(async () => {
  assert.ok(fs.existsSync(agentBin), `agent binary missing: ${agentBin} (build it or set CORVANE_AGENT)`);
  assert.ok(fs.existsSync(chromiumBin), `chromium missing: ${chromiumBin}`);
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-browser-'));
  shots = process.env.CORVANE_SHOTS || path.join(work, 'shots');
  fs.mkdirSync(shots, { recursive: true });
  port = await freePort();
  await startAgent();

  context = await launchPhone(chromiumBin, work);
  page = await context.newPage();
  // Watch what the page receives, to know where the desktop's elements are.
  const parse = (payload) => {
    if (typeof payload !== 'string') return null;
    try { return JSON.parse(payload); } catch { return null; }
  };
  page.on('websocket', (ws) => {
    ws.on('framereceived', ({ payload }) => {
      const m = parse(payload);
      if (!m) return;
      talk.push(`<${m.type}${m.type === 'connectionResponse' ? `:${m.accepted}` : ''}`);
      if (m.type === 'axTreeSnapshot' && Number.isInteger(m.windowID) && m.tree) snapshots.set(m.windowID, m.tree);
    });
    ws.on('framesent', ({ payload }) => {
      const m = parse(payload);
      if (m) talk.push(`>${m.type}`);
    });
  });
  page.on('pageerror', (e) => pageProblems.push(`pageerror: ${e.message}`));
  page.on('console', (m) => {
    // Chromium refuses the service worker script over a self-signed
    // certificate even with ignoreHTTPSErrors; the page works without it.
    if (m.type() === 'error' && !/SSL certificate error occurred when fetching the script/.test(m.text())) {
      pageProblems.push(`console: ${m.text()}`);
    }
  });
});

after(async () => {
  await context?.close().catch(() => {});
  if (agent && agent.exitCode === null && agent.signalCode === null) {
    const exited = new Promise((r) => agent.once('exit', r));
    agent.kill('SIGTERM');
    const timer = setTimeout(() => agent.kill('SIGKILL'), 5000);
    await exited;
    clearTimeout(timer);
  }
  if (work) {
    // screenshots stay when a test failed or CORVANE_SHOTS names their place
    const keepShots = failed && !process.env.CORVANE_SHOTS;
    for (const e of fs.readdirSync(work)) {
      if (!(keepShots && e === 'shots')) fs.rmSync(path.join(work, e), { recursive: true, force: true });
    }
    if (keepShots) console.log(`screenshots: ${shots}`);
    else fs.rmSync(work, { recursive: true, force: true });
  }
});

// On failure: a screenshot, what the page shows, and the agent's output.
function withDiagnostics(name, body) {
  return async () => {
    try {
      await body();
    } catch (e) {
      failed = true;
      const shown = await page?.evaluate(() => document.body.innerText).catch(() => '?');
      await shot(`zz-failed-${name}`).catch(() => {});
      e.message += `\n--- page text ---\n${shown}\n--- agent output (tail) ---\n${agentLog.slice(-3000)}` +
        `\n--- page errors ---\n${pageProblems.join('\n')}`;
      throw e;
    }
  };
}

test('pair with the PIN and list the desktop windows', withDiagnostics('pair', async () => {
  const pin = await readPin();

  await page.goto(`https://localhost:${port}/`, { timeout: WAIT });
  await page.locator('#connect-form').waitFor({ state: 'visible', timeout: WAIT });
  await page.fill('#device-name', 'Browser Test Phone');
  for (const d of pin) await page.tap(`#keypad [data-digit="${d}"]`);
  await assert.doesNotReject(
    page.locator('#connect-button:not([disabled])').waitFor({ timeout: WAIT }),
    'connect button enabled after four digits');
  await shot('01-pin-entered');
  await page.tap('#connect-button');

  await page.locator('#windows-screen').waitFor({ state: 'visible', timeout: WAIT });
  const titles = await poll(
    () => page.locator('#window-list .window-item .title').allTextContents(),
    (t) => ['Notes', 'Counter', 'Clock'].every((w) => t.some((x) => x.includes(w))),
    'window list shows Notes, Counter and Clock');
  assert.ok(titles.length >= 3);
  await shot('02-window-list');
}));

test('view Counter, press Increment, type into Notes', withDiagnostics('use', async () => {
  // frames reach the canvas
  await openWindow('Counter');
  await page.locator('#stage-wait').waitFor({ state: 'hidden', timeout: WAIT });
  const drawn = await poll(() => canvasContent(page), (c) => c.width > 0 && c.height > 0 && c.colours >= 3,
    'canvas shows a picture of the window');
  assert.ok(drawn.width > 50 && drawn.height > 50, `frame size ${drawn.width}x${drawn.height}`);
  await shot('03-counter-picture');

  // press the button through the accessible element view
  await page.tap('#tab-elements');
  const ax = page.locator('#ax-root');
  const increment = ax.getByRole('button', { name: 'Increment' });
  await increment.waitFor({ timeout: WAIT });
  await ax.getByText('Count: 0').waitFor({ timeout: WAIT });
  await increment.tap();
  await ax.getByText('Count: 1').waitFor({ timeout: WAIT });
  assert.equal(await ax.getByText('Count: 0').count(), 0, 'old count replaced');
  await shot('04-counter-incremented');

  // type into Notes through the page's typing field
  await page.tap('#back-button');
  await page.locator('#windows-screen').waitFor({ state: 'visible', timeout: WAIT });
  await openWindow('Notes');
  await page.tap('#tab-picture');
  await page.locator('#stage-wait').waitFor({ state: 'hidden', timeout: WAIT });
  await poll(() => canvasContent(page), (c) => c.colours >= 3, 'canvas shows the Notes window');
  // tap the middle of the picture, inside the text area, to give it focus
  const stage = await page.locator('#frame-canvas').boundingBox();
  await page.touchscreen.tap(stage.x + stage.width / 2, stage.y + stage.height / 2);
  // the tap is sent once the double-tap window has passed; wait until the
  // desktop reports the text area focused before typing
  await page.tap('#tab-elements');
  // (the window's own group is marked focused too, so look at the field itself)
  await ax.locator('label.ax-field.ax-focused > textarea').waitFor({ timeout: WAIT });
  await page.tap('#keyboard-button');
  const field = page.locator('#type-field');
  await field.waitFor({ state: 'visible', timeout: WAIT });
  await field.focus();
  const words = 'hello from the phone';
  await page.keyboard.type(words, { delay: 20 });
  const value = await poll(
    () => ax.locator('textarea').first().inputValue(),
    (v) => v.includes(words),
    'Notes text area in the element view shows the typed text');
  assert.ok(value.includes(words));
  await shot('05-notes-typed');

  assert.deepEqual(pageProblems, [], 'no page errors');
}));

test('tap the Increment button on the Counter picture', withDiagnostics('tap-picture', async () => {
  await page.tap('#back-button');
  await page.locator('#windows-screen').waitFor({ state: 'visible', timeout: WAIT });
  await openWindow('Counter');
  const ax = page.locator('#ax-root');
  await page.tap('#tab-elements');
  const before = await currentCount(ax);

  // where the button sits inside the window, from the tree the page received
  const { tree } = await poll(() => {
    for (const t of snapshots.values()) {
      const button = findNode(t, (n) => n.role === 'AXButton' && n.title === 'Increment');
      if (button) return { tree: t };
    }
    return {};
  }, (v) => v.tree, 'the Counter window tree arrived on the socket');
  const win = findNode(tree, (n) => n.role === 'AXWindow') || tree;
  const button = findNode(tree, (n) => n.role === 'AXButton' && n.title === 'Increment');
  assert.ok(win.frame.width > 0 && win.frame.height > 0, `window frame ${JSON.stringify(win.frame)}`);
  const centre = {
    x: button.frame.x - win.frame.x + button.frame.width / 2,
    y: button.frame.y - win.frame.y + button.frame.height / 2,
  };

  await page.tap('#tab-picture');
  await page.locator('#stage-wait').waitFor({ state: 'hidden', timeout: WAIT });
  await poll(() => canvasContent(page), (c) => c.colours >= 3, 'canvas shows the Counter window');
  const pictureBefore = await stableCanvasHash();

  // the picture is the window at 2 pixels per point, fitted and centred in the stage
  const stage = await page.locator('#stage').evaluate((el) => {
    const r = el.getBoundingClientRect();
    return { x: r.left + el.clientLeft, y: r.top + el.clientTop, w: el.clientWidth, h: el.clientHeight };
  });
  const imgW = win.frame.width * 2;
  const imgH = win.frame.height * 2;
  const scale = Math.min(stage.w / imgW, stage.h / imgH);
  const ox = (stage.w - imgW * scale) / 2;
  const oy = (stage.h - imgH * scale) / 2;
  const at = { x: stage.x + ox + centre.x * 2 * scale, y: stage.y + oy + centre.y * 2 * scale };
  await page.touchscreen.tap(at.x, at.y);

  // the picture changes and the element view shows the new count
  await poll(() => canvasHash(page), (h) => h !== '' && h !== pictureBefore,
    'canvas picture changes after the tap');
  await page.tap('#tab-elements');
  await ax.getByText(`Count: ${before + 1}`).waitFor({ timeout: WAIT });
  assert.equal(await currentCount(ax), before + 1, 'one tap, one increment');
  await shot('06-counter-tapped');
}));

test('comes back by itself after the agent restarts', withDiagnostics('reconnect', async () => {
  const RECONNECT_WAIT = 30_000;
  const ax = page.locator('#ax-root');
  await ax.getByText(/^Count: \d+$/).waitFor({ timeout: WAIT });

  // stop the agent; the page notices and starts its backoff
  const old = agent;
  const exited = new Promise((r) => old.once('exit', r));
  old.kill('SIGTERM');
  const killer = setTimeout(() => old.kill('SIGKILL'), 10_000);
  await exited;
  clearTimeout(killer);
  await page.locator('#banner').waitFor({ state: 'visible', timeout: RECONNECT_WAIT });
  await shot('07-connection-lost');

  // a new agent on the same port and config: a new session and PIN, but the
  // device is still trusted, so no PIN entry is needed
  snapshots.clear();
  talk.length = 0;
  await startAgent();
  await page.locator('#banner').waitFor({ state: 'hidden', timeout: RECONNECT_WAIT });
  await page.locator('#viewer-screen').waitFor({ state: 'visible', timeout: RECONNECT_WAIT });
  assert.ok((await page.locator('#viewer-title').textContent()).includes('Counter'));
  assert.equal(await page.locator('#connect-screen').isVisible(), false, 'no PIN asked for');
  // it tried to resume with the old PIN first, then asked again as a trusted device
  const handshake = talk.filter((t) => /resumeSession|resumeResult|authResult|connectionRequest|connectionResponse/.test(t));
  const resumed = handshake.indexOf('>resumeSession');
  const requested = handshake.indexOf('>connectionRequest', resumed);
  assert.ok(resumed >= 0 && requested > resumed && handshake.indexOf('<connectionResponse:true', requested) > requested,
    `handshake after the restart: ${handshake.join(' ')}`);
  // the new desktop's counter starts again at zero: the view is live
  await ax.getByText('Count: 0').waitFor({ timeout: RECONNECT_WAIT });
  await ax.getByRole('button', { name: 'Increment' }).tap();
  await ax.getByText('Count: 1').waitFor({ timeout: WAIT });

  // and the picture follows again
  await page.tap('#tab-picture');
  await page.locator('#stage-wait').waitFor({ state: 'hidden', timeout: RECONNECT_WAIT });
  await poll(() => canvasContent(page), (c) => c.colours >= 3, 'canvas shows the Counter window again');

  // back in the list, the windows are there
  await page.tap('#back-button');
  await page.locator('#windows-screen').waitFor({ state: 'visible', timeout: WAIT });
  await poll(() => page.locator('#window-list .window-item .title').allTextContents(),
    (t) => ['Notes', 'Counter', 'Clock'].every((w) => t.some((x) => x.includes(w))),
    'window list after the restart');
  await shot('08-reconnected');
}));
