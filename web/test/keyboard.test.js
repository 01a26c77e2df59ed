import { test } from 'node:test';
import assert from 'node:assert/strict';
import { diffInput, textToMessages, keyForChar, keyCodeForDomKey, coalesce } from '../js/keyboard.js';

const type = (text) => ({ type: 'typeText', text });
const key = (keyCode, modifiers = []) => ({ type: 'keystroke', keyCode, modifiers });
const BS = key(51);

test('diffInput turns field edits into the remote edits', async (t) => {
  const cases = [
    ['typing a letter', 'hel', 'hell', [type('l')]],
    ['no change', 'same', 'same', []],
    ['backspace', 'hello', 'hell', [BS]],
    ['clearing the field', 'abc', '', [BS, BS, BS]],
    ['autocorrect replaces the last word', 'I went teh', 'I went the ', [BS, BS, type('he ')]],
    ['swipe typing inserts a whole word', 'ok ', 'ok there', [type('there')]],
    ['IME commit replaces the romaji', 'nihon', '日本', [BS, BS, BS, BS, BS, type('日本')]],
    ['an emoji counts as one character', 'a👍🏽', 'a', [BS]],
    ['a flag sequence counts as one character', '🇫🇷x', '🇫🇷', [BS]],
    ['combining mark: base kept, accent changed', 'e\u0301', 'e\u0300', [BS, type('e\u0300')]],
    ['pasted text with line breaks', '', 'a\nb\r\nc', [type('a'), key(36), type('b'), key(36), type('c')]],
    ['tab in pasted text', 'x', 'x\ty', [key(48), type('y')]],
    ['edit in the middle retypes the tail', 'abcdef', 'abXdef', [BS, BS, BS, BS, type('Xdef')]],
  ];
  for (const [name, from, to, want] of cases) {
    await t.test(name, () => assert.deepEqual(diffInput(from, to), want));
  }
});

test('active modifiers turn characters into shortcuts', async (t) => {
  const cases = [
    ['cmd+c', 'c', ['cmd'], [key(8, ['cmd'])]],
    ['upper case adds shift', 'Z', ['cmd'], [key(6, ['cmd', 'shift'])]],
    ['shifted symbol adds shift', '?', ['ctrl'], [key(44, ['ctrl', 'shift'])]],
    ['modifiers sorted and not duplicated', 'A', ['shift', 'opt', 'cmd'], [key(0, ['cmd', 'opt', 'shift'])]],
    ['unmapped character is typed', 'é', ['opt'], [type('é')]],
    ['digits and space', '1 ', ['ctrl'], [key(18, ['ctrl']), key(49, ['ctrl'])]],
    ['newline with modifier', '\n', ['cmd'], [key(36, ['cmd'])]],
  ];
  for (const [name, text, mods, want] of cases) {
    await t.test(name, () => assert.deepEqual(textToMessages(text, mods), want));
  }
  assert.deepEqual(diffInput('ab', 'a', ['cmd']), [key(51, ['cmd'])]);
});

test('key tables use the desktop virtual key codes', () => {
  const dom = { Backspace: 51, Enter: 36, Tab: 48, Escape: 53, ArrowLeft: 123, ArrowRight: 124, ArrowDown: 125, ArrowUp: 126, Unidentified: null, a: null };
  for (const [k, code] of Object.entries(dom)) assert.equal(keyCodeForDomKey(k), code, k);
  const chars = { a: 0, s: 1, q: 12, o: 31, n: 45, m: 46, '0': 29, '9': 25, '/': 44, '`': 50 };
  for (const [c, code] of Object.entries(chars)) assert.deepEqual(keyForChar(c), { keyCode: code, shift: false }, c);
  assert.equal(keyForChar('ab'), null);
  assert.equal(keyForChar('ß'), null);
});

test('coalesce merges neighbouring typeText only', () => {
  assert.deepEqual(coalesce([type('a'), type('b'), BS, type('c'), type('d')]), [type('ab'), BS, type('cd')]);
});
