// The phone web client loaded from the relay, reaching an agent that runs on
// the simulated desktop in relay mode: the page takes the desktop's device id
// from its fragment, pairs by PIN, lists the windows, shows live frames and
// presses a button, all through the relay.
//
// Run: CORVANE_AGENT=build/bin/corvane-agent node --test web/browser-test/
// (corvane-relay is taken from beside the agent, or CORVANE_RELAY).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { WAIT, canvasContent, freePort, launchPhone, poll } from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..');
const agentBin = process.env.CORVANE_AGENT || path.join(repo, 'build', 'bin', 'corvane-agent');
const relayBin = process.env.CORVANE_RELAY || path.join(path.dirname(agentBin), 'corvane-relay');
const chromiumBin = process.env.CORVANE_CHROMIUM || '/usr/bin/chromium';

let work;
let relay;
let agent;
let output = '';    // both programs' output, for diagnostics
let relayPort;
let deviceId;
let pin;
let context;
let page;
const sockets = [];  // URLs of the page's WebSockets
const pageErrors = [];

// Starts a program and resolves with the first match of `ready` in its
// output (stdout and stderr together).
function launch(bin, args, env, ready) {
  const child = spawn(bin, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let text = '';
  const found = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${path.basename(bin)} not ready in time:\n${output}`)), WAIT);
    const look = (d) => {
      text += d;
      output += d;
      const m = ready.exec(text);
      if (m) { clearTimeout(timer); resolve(m); }
    };
    child.stdout.on('data', look);
    child.stderr.on('data', look);
    child.on('error', (e) => { clearTimeout(timer); reject(e); });
    child.on('exit', (code, sig) => { clearTimeout(timer); reject(new Error(`${bin} exited (${code}, ${sig})\n${output}`)); });
  });
  child.text = () => text;
  return { child, found };
}

async function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
  await exited;
  clearTimeout(timer);
}

before(async () => {
  for (const [what, file] of [['agent', agentBin], ['relay', relayBin], ['chromium', chromiumBin]]) {
    assert.ok(fs.existsSync(file), `${what} missing: ${file}`);
  }
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-relay-browser-'));
  relayPort = await freePort();
  relay = launch(relayBin, ['--bind', '127.0.0.1', '--port', String(relayPort), '--web', path.join(repo, 'web')], {},
    /Listening on http:\/\/127\.0\.0\.1:\d+/);
  await relay.found;

  const config = path.join(work, 'config');
  fs.mkdirSync(path.join(config, 'corvane'), { recursive: true });
  fs.writeFileSync(path.join(config, 'corvane', 'settings.json'), JSON.stringify({
    'com.corvane.agent.connectionMode': 'relay',
    'com.corvane.agent.relayURL': `ws://127.0.0.1:${relayPort}`,
  }));
  agent = launch(agentBin, ['--platform', 'sim'], {
    HOME: work, XDG_CONFIG_HOME: config, TMPDIR: work, CORVANE_SIM_PROMPT_ANSWER: 'accept',
  }, /\[SessionManager\] Device ID: (\S+)/);
  deviceId = (await agent.found)[1];
  pin = (await poll(() => /PIN:\s+(\d{4})/.exec(agent.child.text()), (m) => m, 'the agent shows its PIN'))[1];
  await poll(() => relay.child.text().includes(`Agent ${deviceId} connected`), (v) => v, 'the agent reaches the relay');

  context = await launchPhone(chromiumBin, work);
  page = await context.newPage();
  page.on('websocket', (ws) => sockets.push(ws.url()));
  page.on('pageerror', (e) => pageErrors.push(e.message));
});

after(async () => {
  await context?.close().catch(() => {});
  await stop(agent?.child);
  await stop(relay?.child);
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

function withOutput(body) {
  return async () => {
    try {
      await body();
    } catch (e) {
      const shown = await page?.evaluate(() => document.body.innerText).catch(() => '?');
      e.message += `\n--- page text ---\n${shown}\n--- output (tail) ---\n${output.slice(-3000)}`;
      throw e;
    }
  };
}

test('the web client from the relay pairs with the desktop and operates it', withOutput(async () => {
  await page.goto(`http://localhost:${relayPort}/#${deviceId}`, { timeout: WAIT });
  await page.locator('#connect-form').waitFor({ state: 'visible', timeout: WAIT });
  for (const d of pin) await page.tap(`#keypad [data-digit="${d}"]`);
  await page.tap('#connect-button');

  await page.locator('#windows-screen').waitFor({ state: 'visible', timeout: WAIT });
  await poll(() => page.locator('#window-list .window-item .title').allTextContents(),
    (t) => ['Notes', 'Counter', 'Clock'].every((w) => t.some((x) => x.includes(w))),
    'window list shows Notes, Counter and Clock');
  assert.deepEqual([...new Set(sockets)], [`ws://localhost:${relayPort}/client?deviceId=${deviceId}`],
    'the page talks to the relay, naming the desktop from its fragment');

  // live frames of the Counter through the relay, and a press on its button
  await page.locator('#window-list .window-item', { hasText: 'Counter' }).first().tap({ timeout: WAIT });
  await page.locator('#viewer-screen').waitFor({ state: 'visible', timeout: WAIT });
  await page.locator('#stage-wait').waitFor({ state: 'hidden', timeout: WAIT });
  await poll(() => canvasContent(page), (c) => c.width > 50 && c.height > 50 && c.colours >= 3,
    'canvas shows a picture of the window');
  await page.tap('#tab-elements');
  const ax = page.locator('#ax-root');
  await ax.getByText('Count: 0').waitFor({ timeout: WAIT });
  await ax.getByRole('button', { name: 'Increment' }).tap();
  await ax.getByText('Count: 1').waitFor({ timeout: WAIT });

  assert.deepEqual(pageErrors, [], 'no script errors on the page');
  assert.ok(!/connectionRequest|"pin"/.test(relay.child.text()), 'the relay logs no message content');
}));
