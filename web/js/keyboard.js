// Turns edits of the hidden text field into "typeText" / "keystroke"
// messages. Key codes are the desktop's virtual key codes (US ANSI positions)
// that the agent expects on every platform. No DOM access here.

export const KEY = Object.freeze({
  Return: 36,
  Tab: 48,
  Space: 49,
  Backspace: 51,
  Escape: 53,
  ForwardDelete: 117,
  Home: 115,
  End: 119,
  PageUp: 116,
  PageDown: 121,
  ArrowLeft: 123,
  ArrowRight: 124,
  ArrowDown: 125,
  ArrowUp: 126,
});

// DOM KeyboardEvent.key names handled as keystrokes (hardware keyboards or
// the extra-keys bar).
const DOM_KEYS = {
  Enter: KEY.Return,
  Tab: KEY.Tab,
  Backspace: KEY.Backspace,
  Escape: KEY.Escape,
  Delete: KEY.ForwardDelete,
  Home: KEY.Home,
  End: KEY.End,
  PageUp: KEY.PageUp,
  PageDown: KEY.PageDown,
  ArrowLeft: KEY.ArrowLeft,
  ArrowRight: KEY.ArrowRight,
  ArrowDown: KEY.ArrowDown,
  ArrowUp: KEY.ArrowUp,
};

export function keyCodeForDomKey(key) {
  return Object.prototype.hasOwnProperty.call(DOM_KEYS, key) ? DOM_KEYS[key] : null;
}

// Character -> key code for the keys a shortcut can name (cmd+c and so on).
// Shifted symbols map to their base key with "shift" added.
const CHAR_CODES = {
  a: 0, s: 1, d: 2, f: 3, h: 4, g: 5, z: 6, x: 7, c: 8, v: 9, b: 11, q: 12,
  w: 13, e: 14, r: 15, y: 16, t: 17, 1: 18, 2: 19, 3: 20, 4: 21, 6: 22, 5: 23,
  '=': 24, 9: 25, 7: 26, '-': 27, 8: 28, 0: 29, ']': 30, o: 31, u: 32, '[': 33,
  i: 34, p: 35, l: 37, j: 38, "'": 39, k: 40, ';': 41, '\\': 42, ',': 43,
  '/': 44, n: 45, m: 46, '.': 47, '`': 50, ' ': 49,
};
const SHIFTED = {
  '!': '1', '@': '2', '#': '3', $: '4', '%': '5', '^': '6', '&': '7', '*': '8',
  '(': '9', ')': '0', _: '-', '+': '=', '{': '[', '}': ']', '|': '\\', ':': ';',
  '"': "'", '<': ',', '>': '.', '?': '/', '~': '`',
};

/** Key code and whether shift is implied for one character, or null. */
export function keyForChar(ch) {
  if (ch.length !== 1) return null;
  if (Object.prototype.hasOwnProperty.call(CHAR_CODES, ch)) return { keyCode: CHAR_CODES[ch], shift: false };
  const lower = ch.toLowerCase();
  if (lower !== ch && Object.prototype.hasOwnProperty.call(CHAR_CODES, lower)) return { keyCode: CHAR_CODES[lower], shift: true };
  if (Object.prototype.hasOwnProperty.call(SHIFTED, ch)) return { keyCode: CHAR_CODES[SHIFTED[ch]], shift: true };
  return null;
}

export const MODIFIER_ORDER = ['cmd', 'ctrl', 'opt', 'shift'];

/** Splits text into user-perceived characters. */
export function graphemes(text) {
  if (typeof Intl !== 'undefined' && Intl.Segmenter) {
    return Array.from(new Intl.Segmenter(undefined, { granularity: 'grapheme' }).segment(text), (s) => s.segment);
  }
  return Array.from(text);
}

function sortedMods(mods) {
  return MODIFIER_ORDER.filter((m) => mods.includes(m));
}

/**
 * Messages for inserting `text`. Without modifiers: runs of text become one
 * typeText each; line breaks and tabs become Return/Tab keystrokes. With
 * active modifiers, every character that has a key becomes a keystroke with
 * those modifiers (so cmd + "c" is a copy shortcut); others are typed.
 */
export function textToMessages(text, modifiers = []) {
  const out = [];
  let run = '';
  const flush = () => {
    if (run) out.push({ type: 'typeText', text: run });
    run = '';
  };
  const mods = sortedMods(modifiers);
  const chars = graphemes(text.replace(/\r\n?/g, '\n'));
  for (const ch of chars) {
    if (ch === '\n' || ch === '\t') {
      flush();
      out.push({ type: 'keystroke', keyCode: ch === '\n' ? KEY.Return : KEY.Tab, modifiers: mods });
      continue;
    }
    if (mods.length) {
      const k = keyForChar(ch);
      if (k) {
        flush();
        const m = k.shift && !mods.includes('shift') ? sortedMods([...mods, 'shift']) : mods;
        out.push({ type: 'keystroke', keyCode: k.keyCode, modifiers: m });
        continue;
      }
    }
    run += ch;
  }
  flush();
  return out;
}

/**
 * Messages that turn the remote text from `oldValue` into `newValue`, given
 * that the remote caret sits at the end of the field as ours does: keep the
 * common prefix, press Backspace once per removed character, then insert the
 * rest. Autocorrect replacing a word, swipe typing and committed IME text
 * all reduce to this.
 */
export function diffInput(oldValue, newValue, modifiers = []) {
  const a = graphemes(oldValue);
  const b = graphemes(newValue);
  let p = 0;
  while (p < a.length && p < b.length && a[p] === b[p]) p++;
  const out = [];
  const mods = sortedMods(modifiers);
  for (let i = p; i < a.length; i++) out.push({ type: 'keystroke', keyCode: KEY.Backspace, modifiers: mods });
  out.push(...textToMessages(b.slice(p).join(''), modifiers));
  return out;
}

/** Merges consecutive typeText messages (used when several edits queue up). */
export function coalesce(messages) {
  const out = [];
  for (const m of messages) {
    const last = out[out.length - 1];
    if (m.type === 'typeText' && last && last.type === 'typeText') last.text += m.text;
    else out.push({ ...m });
  }
  return out;
}
