// Client-side copy of one window's accessibility tree, kept as a flat map of
// nodes by id so snapshots and deltas can be applied cheaply.
//
// A delta lists removals, then additions, then field updates. Additions
// carry a flat node (children empty), the parent's id ("" for a new root) and
// the node's index in the parent's *final* child order; they may arrive in any
// order, a child before its parent included. No DOM access here.

const STRING_FIELDS = new Set(['title', 'description']);
const BOOL_FIELDS = new Set(['enabled', 'focused']);

/** Parses the "x,y,w,h" form used for frame updates; null when malformed. */
export function parseFrameString(text) {
  if (typeof text !== 'string') return null;
  const parts = text.split(',');
  if (parts.length !== 4) return null;
  const nums = parts.map((p) => (p.trim() === '' ? NaN : Number(p)));
  if (nums.some((n) => !Number.isFinite(n))) return null;
  const [x, y, width, height] = nums;
  return { x, y, width, height };
}

function isValue(v) {
  return typeof v === 'string' || typeof v === 'boolean' || (typeof v === 'number' && Number.isFinite(v));
}

function flatCopy(node, parentId) {
  const f = node.frame || {};
  const copy = {
    id: String(node.id),
    role: typeof node.role === 'string' ? node.role : 'AXUnknown',
    enabled: node.enabled !== false,
    focused: node.focused === true,
    frame: { x: +f.x || 0, y: +f.y || 0, width: +f.width || 0, height: +f.height || 0 },
    actions: Array.isArray(node.actions) ? node.actions.filter((a) => typeof a === 'string') : [],
    childCount: Number.isInteger(node.childCount) ? node.childCount : 0,
    truncated: node.truncated === true,
    parentId,
    children: [],
  };
  if (typeof node.subrole === 'string') copy.subrole = node.subrole;
  if (typeof node.title === 'string') copy.title = node.title;
  if (typeof node.description === 'string') copy.description = node.description;
  if (isValue(node.value)) copy.value = node.value;
  return copy;
}

export class AXTree {
  constructor() {
    /** @type {Map<string, object>} id -> flat node with `children` as ids */
    this.nodes = new Map();
    this.rootId = null;
  }

  static fromSnapshot(tree) {
    const t = new AXTree();
    t.reset(tree);
    return t;
  }

  /** Replaces the whole tree with a snapshot's tree (or clears it). */
  reset(tree) {
    this.nodes.clear();
    this.rootId = null;
    if (tree && typeof tree === 'object' && tree.id !== undefined) {
      this.rootId = this._insertSubtree(tree, '');
    }
  }

  get root() {
    return this.rootId === null ? null : this.nodes.get(this.rootId) || null;
  }

  get(id) {
    return this.nodes.get(id);
  }

  // Adds `node` and its nested children (if any) to the map; returns its id.
  // A later node with an id already present replaces the earlier one.
  _insertSubtree(node, parentId) {
    const copy = flatCopy(node, parentId);
    if (this.nodes.has(copy.id)) this._deleteSubtree(copy.id);
    this.nodes.set(copy.id, copy);
    if (Array.isArray(node.children)) {
      for (const child of node.children) {
        if (!child || typeof child !== 'object') continue;
        const childId = this._insertSubtree(child, copy.id);
        if (!copy.children.includes(childId)) copy.children.push(childId);
      }
    }
    return copy.id;
  }

  _detach(id) {
    const node = this.nodes.get(id);
    if (!node) return;
    const parent = this.nodes.get(node.parentId);
    if (parent) {
      const i = parent.children.indexOf(id);
      if (i >= 0) parent.children.splice(i, 1);
    }
    if (this.rootId === id) this.rootId = null;
  }

  _deleteSubtree(id) {
    this._detach(id);
    const stack = [id];
    while (stack.length) {
      const cur = this.nodes.get(stack.pop());
      if (!cur) continue;
      this.nodes.delete(cur.id);
      for (const c of cur.children) {
        const child = this.nodes.get(c);
        // Only follow links that still point back here; a re-used id may
        // already belong to another parent.
        if (child && child.parentId === cur.id) stack.push(c);
      }
    }
  }

  /**
   * Applies the changes of one delta. Unknown ids in removes and updates
   * are ignored; an add whose parent exists neither in the tree nor in the
   * same delta is dropped. Returns the set of ids whose node changed or
   * whose child list changed (useful for incremental rendering).
   */
  applyDelta(changes) {
    const touched = new Set();
    if (!Array.isArray(changes)) return touched;
    const removes = [];
    const adds = [];
    const updates = [];
    for (const c of changes) {
      if (!c || typeof c !== 'object' || typeof c.id !== 'string') continue;
      if (c.op === 'remove') removes.push(c);
      else if (c.op === 'add') adds.push(c);
      else if (c.op === 'update') updates.push(c);
    }

    for (const { id } of removes) {
      const node = this.nodes.get(id);
      if (!node) continue;
      touched.add(node.parentId);
      this._deleteSubtree(id);
    }

    // Put every added node in the map first so a child may name a parent
    // that is added later in the same list.
    const placed = [];
    for (const c of adds) {
      if (!c.node || typeof c.node !== 'object') continue;
      const parentId = typeof c.parentId === 'string' ? c.parentId : '';
      const index = Number.isInteger(c.insertionIndex) ? c.insertionIndex : 0;
      if (this.nodes.has(c.id)) this._deleteSubtree(c.id);
      const nodeCopy = { ...c.node, id: c.id };
      this._insertSubtree(nodeCopy, parentId);
      placed.push({ id: c.id, parentId, index });
    }
    // Insertion indexes refer to the final order: inserting in ascending
    // index order reproduces it under each parent.
    placed.sort((a, b) => a.index - b.index);
    const orphans = [];
    for (const p of placed) {
      const node = this.nodes.get(p.id);
      if (!node) continue;
      touched.add(p.id);
      if (p.parentId === '') {
        if (this.rootId !== null && this.rootId !== p.id) this._deleteSubtree(this.rootId);
        this.rootId = p.id;
        continue;
      }
      const parent = this.nodes.get(p.parentId);
      if (!parent || p.parentId === p.id) {
        orphans.push(p.id);
        continue;
      }
      const at = Math.max(0, Math.min(p.index, parent.children.length));
      parent.children.splice(at, 0, p.id);
      touched.add(parent.id);
    }
    for (const id of orphans) {
      touched.delete(id);
      this._deleteSubtree(id);
    }

    for (const { id, fields } of updates) {
      const node = this.nodes.get(id);
      if (!node || !fields || typeof fields !== 'object') continue;
      let changed = false;
      for (const [key, v] of Object.entries(fields)) {
        if (key === 'frame') {
          const frame = parseFrameString(v);
          if (frame) { node.frame = frame; changed = true; }
        } else if (key === 'value') {
          if (isValue(v)) { node.value = v; changed = true; }
        } else if (STRING_FIELDS.has(key)) {
          if (typeof v === 'string') { node[key] = v; changed = true; }
        } else if (BOOL_FIELDS.has(key)) {
          if (typeof v === 'boolean') { node[key] = v; changed = true; }
        }
      }
      if (changed) touched.add(id);
    }
    touched.delete('');
    touched.delete(undefined);
    return touched;
  }

  /** Nested plain-object form of the tree (children as node objects). */
  toJSON() {
    const build = (id) => {
      const n = this.nodes.get(id);
      const { parentId, children, ...rest } = n;
      return { ...rest, children: children.filter((c) => this.nodes.has(c)).map(build) };
    };
    return this.rootId === null ? null : build(this.rootId);
  }
}
