// Renders an AXTree as ordinary accessible HTML: buttons are <button>s that
// press the remote element, text fields show their values, groups keep their
// structure. DOM nodes are kept per element id and updated in place, so
// focus and the screen reader's position survive deltas.
// Every string from the desktop is set with textContent or as an attribute
// value; nothing is parsed as HTML.

const BUTTON_ROLES = new Set(['AXButton', 'AXMenuButton', 'AXPopUpButton', 'AXDisclosureTriangle', 'AXMenuItem', 'AXMenuBarItem', 'AXTab', 'AXColorWell', 'AXDockItem']);
const FIELD_ROLES = new Set(['AXTextField', 'AXTextArea', 'AXSearchField', 'AXComboBox', 'AXSecureTextField']);
const RANGE_ROLES = new Set(['AXSlider', 'AXIncrementor', 'AXStepper', 'AXProgressIndicator', 'AXLevelIndicator', 'AXValueIndicator', 'AXScrollBar']);
const TEXT_ROLES = new Set(['AXStaticText', 'AXText']);
const LIST_ROLES = new Set(['AXList', 'AXTable', 'AXOutline', 'AXGrid', 'AXBrowser']);

const MAX_LABEL_DEPTH = 4;

function valueText(v) {
  if (v === undefined || v === null) return '';
  if (typeof v === 'boolean') return v ? 'on' : 'off';
  return String(v);
}

/** The element kind used for rendering; exported for reuse in the page. */
export function kindOf(node) {
  const role = node.role;
  if (role === 'AXCheckBox' || role === 'AXSwitch' || node.subrole === 'AXSwitch' || node.subrole === 'AXToggle') return 'checkbox';
  if (role === 'AXRadioButton') return 'radio';
  if (BUTTON_ROLES.has(role)) return 'button';
  if (FIELD_ROLES.has(role)) return 'field';
  if (TEXT_ROLES.has(role)) return 'text';
  if (role === 'AXHeading') return 'heading';
  if (role === 'AXLink') return 'link';
  if (RANGE_ROLES.has(role)) return 'range';
  if (role === 'AXImage') return 'image';
  if (node.children.length === 0 && node.actions.includes('AXPress')) return 'button';
  if (node.children.length === 0) return 'text';
  return 'container';
}

function isChecked(v) {
  return v === true || v === 1 || v === '1';
}

export class AXView {
  /**
   * @param {HTMLElement} container
   * @param {{onAction: (action:string, elementId:string) => void}} handlers
   */
  constructor(container, { onAction }) {
    this.container = container;
    this.onAction = onAction;
    this.entries = new Map(); // id -> {kind, el, kids}
    this.tree = null;
    this.doc = container.ownerDocument;
  }

  render(tree) {
    this.tree = tree;
    const seen = new Set();
    const root = tree && tree.root;
    const rootEl = root ? this._renderNode(root, seen, 0) : null;
    for (const [id] of this.entries) if (!seen.has(id)) this.entries.delete(id);
    this._place(this.container, rootEl ? [rootEl] : []);
  }

  /** Moves keyboard focus to the element for `id`, if rendered. */
  focusElement(id) {
    const entry = this.entries.get(id);
    if (entry) (entry.focusTarget || entry.el).focus?.();
  }

  _label(node, depth = 0) {
    const own = node.title || node.description || (typeof node.value === 'string' ? node.value : '');
    if (own || depth >= MAX_LABEL_DEPTH) return own || '';
    for (const id of node.children) {
      const child = this.tree.get(id);
      if (!child) continue;
      const t = this._label(child, depth + 1);
      if (t) return t;
    }
    return '';
  }

  _pressAction(node) {
    if (node.actions.includes('AXPress')) return 'AXPress';
    return node.actions.find((a) => a !== 'AXShowMenu' && a !== 'AXScrollToVisible') || node.actions[0] || 'AXPress';
  }

  _make(kind, node) {
    const d = this.doc;
    const entry = { kind, el: null, kids: null, parts: {} };
    const press = (ev) => {
      ev.preventDefault();
      const current = this.tree && this.tree.get(node.id);
      if (!current || !current.enabled) return;
      this.onAction(this._pressAction(current), current.id);
    };
    switch (kind) {
      case 'button': {
        const b = d.createElement('button');
        b.type = 'button';
        b.addEventListener('click', press);
        entry.el = b;
        break;
      }
      case 'radio': {
        const b = d.createElement('button');
        b.type = 'button';
        b.setAttribute('role', 'radio');
        b.addEventListener('click', press);
        entry.el = b;
        break;
      }
      case 'checkbox': {
        const label = d.createElement('label');
        label.className = 'ax-check';
        const box = d.createElement('input');
        box.type = 'checkbox';
        box.addEventListener('click', press); // the desktop decides the new state
        const text = d.createElement('span');
        label.append(box, text);
        entry.el = label;
        entry.parts = { box, text };
        entry.focusTarget = box;
        break;
      }
      case 'field': {
        const label = d.createElement('label');
        label.className = 'ax-field';
        const text = d.createElement('span');
        const input = d.createElement(node.role === 'AXTextArea' ? 'textarea' : 'input');
        if (input.tagName === 'INPUT') input.type = 'text';
        else input.rows = 3;
        input.readOnly = true;
        label.append(text, input);
        entry.el = label;
        entry.parts = { text, input };
        entry.focusTarget = input;
        break;
      }
      case 'heading': {
        entry.el = d.createElement('h3');
        break;
      }
      case 'link': {
        const a = d.createElement('a');
        a.href = '#';
        a.addEventListener('click', press);
        entry.el = a;
        break;
      }
      case 'range': {
        const g = d.createElement('div');
        g.className = 'ax-steps';
        g.setAttribute('role', 'group');
        const text = d.createElement('span');
        const dec = d.createElement('button');
        dec.type = 'button';
        dec.textContent = '\u2212';
        const inc = d.createElement('button');
        inc.type = 'button';
        inc.textContent = '+';
        const step = (action) => (ev) => {
          ev.preventDefault();
          this.onAction(action, node.id);
        };
        dec.addEventListener('click', step('AXDecrement'));
        inc.addEventListener('click', step('AXIncrement'));
        g.append(text, dec, inc);
        entry.el = g;
        entry.parts = { text, dec, inc };
        break;
      }
      case 'image': {
        const s = d.createElement('span');
        s.setAttribute('role', 'img');
        s.className = 'ax-text';
        entry.el = s;
        break;
      }
      case 'text': {
        entry.el = d.createElement('p');
        entry.el.className = 'ax-text';
        break;
      }
      default: {
        const g = d.createElement('div');
        const head = d.createElement('p');
        head.className = 'ax-label';
        head.setAttribute('aria-hidden', 'true');
        const kids = d.createElement('div');
        kids.className = 'ax-kids';
        g.append(head, kids);
        entry.el = g;
        entry.kids = kids;
        entry.parts = { head };
      }
    }
    entry.el.classList.add('ax-node', `ax-${kind}`);
    entry.el.dataset.axId = node.id;
    return entry;
  }

  _renderNode(node, seen, depth) {
    seen.add(node.id);
    const kind = kindOf(node);
    let entry = this.entries.get(node.id);
    if (!entry || entry.kind !== kind) {
      entry = this._make(kind, node);
      this.entries.set(node.id, entry);
    }
    const { el, parts } = entry;
    const label = this._label(node);
    const value = valueText(node.value);
    el.classList.toggle('ax-focused', !!node.focused);
    el.classList.toggle('ax-disabled', !node.enabled);

    switch (kind) {
      case 'button':
      case 'link':
        setText(el, label || node.role.replace(/^AX/, ''));
        setAttr(el, 'aria-disabled', node.enabled ? null : 'true');
        setAttr(el, 'aria-description', node.title && node.description && node.description !== label ? node.description : null);
        break;
      case 'radio':
        setText(el, label);
        setAttr(el, 'aria-checked', isChecked(node.value) ? 'true' : 'false');
        setAttr(el, 'aria-disabled', node.enabled ? null : 'true');
        break;
      case 'checkbox':
        setText(parts.text, node.title || node.description || '');
        parts.box.checked = isChecked(node.value);
        parts.box.disabled = !node.enabled;
        if (!node.title && !node.description) setAttr(parts.box, 'aria-label', node.role.replace(/^AX/, ''));
        break;
      case 'field': {
        setText(parts.text, node.title || node.description || node.role.replace(/^AX/, '').replace('TextField', 'Text field'));
        const shown = node.subrole === 'AXSecureTextField' ? '\u2022'.repeat(value.length) : value;
        if (parts.input.value !== shown) parts.input.value = shown;
        parts.input.disabled = !node.enabled;
        break;
      }
      case 'heading':
        setText(el, label);
        break;
      case 'range':
        setText(parts.text, `${node.title || node.description || node.role.replace(/^AX/, '')}: ${value}`);
        setAttr(el, 'aria-label', node.title || node.description || null);
        parts.dec.hidden = !node.actions.includes('AXDecrement');
        parts.inc.hidden = !node.actions.includes('AXIncrement');
        setAttr(parts.dec, 'aria-label', `Decrease ${node.title || ''}`.trim());
        setAttr(parts.inc, 'aria-label', `Increase ${node.title || ''}`.trim());
        break;
      case 'image':
        setAttr(el, 'aria-label', label || 'image');
        setText(el, label ? `[${label}]` : '');
        el.hidden = !label;
        break;
      case 'text': {
        const t = value || node.title || node.description || '';
        setText(el, t);
        el.hidden = !t;
        break;
      }
      default: {
        const name = node.title || node.description || '';
        setText(parts.head, name);
        parts.head.hidden = !name;
        if (depth === 0) {
          setAttr(el, 'role', 'region');
          setAttr(el, 'aria-label', name || 'Window');
        } else if (LIST_ROLES.has(node.role)) {
          setAttr(el, 'role', 'list');
          setAttr(el, 'aria-label', name || null);
        } else {
          setAttr(el, 'role', name ? 'group' : null);
          setAttr(el, 'aria-label', name || null);
        }
        const childEls = [];
        for (const id of node.children) {
          const child = this.tree.get(id);
          if (child) childEls.push(this._renderNode(child, seen, depth + 1));
        }
        this._place(entry.kids, childEls);
        el.classList.toggle('ax-root-section', depth === 0);
        break;
      }
    }
    // Leaves that render their own label hide their children; keep the
    // descendants' entries alive so they are not rebuilt on every delta.
    if (kind !== 'container') this._markSubtree(node, seen);
    return el;
  }

  _markSubtree(node, seen) {
    for (const id of node.children) {
      if (seen.has(id)) continue;
      seen.add(id);
      const child = this.tree.get(id);
      if (child) this._markSubtree(child, seen);
    }
  }

  // Makes `parent`'s element children exactly `els`, moving rather than
  // recreating nodes so focus is kept.
  _place(parent, els) {
    for (let i = 0; i < els.length; i++) {
      if (parent.children[i] !== els[i]) parent.insertBefore(els[i], parent.children[i] || null);
    }
    while (parent.children.length > els.length) parent.lastElementChild.remove();
  }
}

function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

function setAttr(el, name, value) {
  if (value === null || value === undefined) {
    if (el.hasAttribute(name)) el.removeAttribute(name);
  } else if (el.getAttribute(name) !== value) {
    el.setAttribute(name, value);
  }
}
