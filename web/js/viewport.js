// Fit-to-screen placement of the window image with pinch-zoom and pan, and
// the mapping from screen points back to image pixels. No DOM access here.

export class Viewport {
  constructor({ minZoom = 1, maxZoom = 8 } = {}) {
    this.minZoom = minZoom;
    this.maxZoom = maxZoom;
    this.viewW = 0;
    this.viewH = 0;
    this.imgW = 0;
    this.imgH = 0;
    this.zoom = 1;   // multiple of the fit scale
    this.ox = 0;     // screen position of the image's top-left corner
    this.oy = 0;
  }

  get fitScale() {
    if (!this.imgW || !this.imgH || !this.viewW || !this.viewH) return 1;
    return Math.min(this.viewW / this.imgW, this.viewH / this.imgH);
  }

  get scale() {
    return this.fitScale * this.zoom;
  }

  get isZoomed() {
    return this.zoom > 1.001;
  }

  /** Updates the view and image sizes; a new image size resets the zoom. */
  setSizes(viewW, viewH, imgW, imgH) {
    const imageChanged = imgW !== this.imgW || imgH !== this.imgH;
    this.viewW = viewW;
    this.viewH = viewH;
    this.imgW = imgW;
    this.imgH = imgH;
    if (imageChanged) this.zoom = 1;
    this._clamp(imageChanged);
  }

  reset() {
    this.zoom = 1;
    this._clamp(true);
  }

  /** Zooms by `factor` keeping the image point under (cx, cy) in place. */
  zoomAt(factor, cx, cy) {
    const s0 = this.scale;
    const ix = (cx - this.ox) / s0;
    const iy = (cy - this.oy) / s0;
    this.zoom = Math.min(this.maxZoom, Math.max(this.minZoom, this.zoom * factor));
    const s1 = this.scale;
    this.ox = cx - ix * s1;
    this.oy = cy - iy * s1;
    this._clamp(false);
  }

  panBy(dx, dy) {
    this.ox += dx;
    this.oy += dy;
    this._clamp(false);
  }

  /** Screen point (relative to the view) to image pixels, clamped to the image. */
  toImage(x, y) {
    const s = this.scale;
    const ix = (x - this.ox) / s;
    const iy = (y - this.oy) / s;
    return {
      x: Math.min(Math.max(ix, 0), Math.max(0, this.imgW - 1)),
      y: Math.min(Math.max(iy, 0), Math.max(0, this.imgH - 1)),
      inside: ix >= 0 && iy >= 0 && ix < this.imgW && iy < this.imgH,
    };
  }

  /** A distance on screen expressed in image pixels. */
  toImageDistance(d) {
    return d / this.scale;
  }

  _clamp(center) {
    const w = this.imgW * this.scale;
    const h = this.imgH * this.scale;
    if (w <= this.viewW || center) this.ox = w <= this.viewW ? (this.viewW - w) / 2 : Math.min(0, Math.max(this.viewW - w, this.ox));
    else this.ox = Math.min(0, Math.max(this.viewW - w, this.ox));
    if (h <= this.viewH || center) this.oy = h <= this.viewH ? (this.viewH - h) / 2 : Math.min(0, Math.max(this.viewH - h, this.oy));
    else this.oy = Math.min(0, Math.max(this.viewH - h, this.oy));
  }
}
