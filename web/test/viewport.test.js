import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Viewport } from '../js/viewport.js';

const near = (a, b) => Math.abs(a - b) < 1e-9;

test('fit centres the image and maps screen points to image pixels', () => {
  const v = new Viewport();
  v.setSizes(390, 600, 1560, 1200); // width-bound: scale 0.25, image 390x300 centred vertically
  assert.equal(v.scale, 0.25);
  assert.equal(v.ox, 0);
  assert.equal(v.oy, 150);
  assert.deepEqual(v.toImage(195, 300), { x: 780, y: 600, inside: true });
  // points outside the picture are clamped to its edge and flagged
  assert.deepEqual(v.toImage(10, 20), { x: 40, y: 0, inside: false });
});

test('zoom keeps the pinched point in place and pan stays inside the image', () => {
  const v = new Viewport();
  v.setSizes(400, 400, 800, 800);
  const before = v.toImage(100, 100);
  v.zoomAt(2, 100, 100);
  const after = v.toImage(100, 100);
  assert.ok(near(before.x, after.x) && near(before.y, after.y));
  assert.ok(v.isZoomed);
  v.panBy(10000, 10000);
  assert.deepEqual(v.toImage(0, 0), { x: 0, y: 0, inside: true });
  v.panBy(-10000, -10000);
  assert.deepEqual(v.toImage(400, 400), { x: 799, y: 799, inside: false });
  v.zoomAt(100, 0, 0);
  assert.equal(v.zoom, 8);
  v.zoomAt(0.001, 0, 0);
  assert.equal(v.zoom, 1);
  assert.equal(v.ox, 0);
});

test('a new image size resets the zoom, a new view size keeps it', () => {
  const v = new Viewport();
  v.setSizes(400, 400, 800, 800);
  v.zoomAt(3, 200, 200);
  v.setSizes(400, 300, 800, 800);
  assert.equal(v.zoom, 3);
  v.setSizes(400, 300, 780, 1688);
  assert.equal(v.zoom, 1);
});
