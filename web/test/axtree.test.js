import { test } from 'node:test';
import assert from 'node:assert/strict';
import { AXTree, parseFrameString } from '../js/axtree.js';

// n('ax-a', [children], {fields}) builds a node as the agent sends it.
function n(id, children = [], extra = {}) {
  return {
    id, role: 'AXGroup', enabled: true, focused: false,
    frame: { x: 0, y: 0, width: 10, height: 10 },
    actions: [], children, childCount: children.length, truncated: false, ...extra,
  };
}
const add = (id, parentId, insertionIndex, extra = {}, childCount = 0) =>
  ({ op: 'add', id, parentId, insertionIndex, node: { ...n(id, [], extra), childCount } });
const remove = (id) => ({ op: 'remove', id });
const update = (id, fields) => ({ op: 'update', id, fields });

// Compact shape of a tree: "r(a,b(c))".
function shape(tree) {
  const walk = (id) => {
    const node = tree.get(id);
    return node.children.length ? `${id}(${node.children.map(walk).join(',')})` : id;
  };
  return tree.rootId === null ? '' : walk(tree.rootId);
}

const base = () => n('r', [n('a'), n('b', [n('c'), n('d')]), n('e')]);

test('delta application reshapes the tree', async (t) => {
  const cases = [
    { name: 'empty delta', changes: [], want: 'r(a,b(c,d),e)' },
    { name: 'remove a leaf', changes: [remove('a')], want: 'r(b(c,d),e)' },
    { name: 'remove a subtree, one change per node', changes: [remove('b'), remove('c'), remove('d')], want: 'r(a,e)' },
    { name: 'remove a subtree root only still drops descendants', changes: [remove('b')], want: 'r(a,e)', gone: ['c', 'd'] },
    { name: 'remove children listed before their parent', changes: [remove('d'), remove('b'), remove('c')], want: 'r(a,e)' },
    { name: 'add at front, middle and end', changes: [add('x', 'r', 0), add('y', 'b', 1), add('z', 'r', 4)], want: 'r(x,a,b(c,y,d),e,z)' },
    { name: 'adds listed out of index order land in final order',
      changes: [add('z', 'r', 5), add('y', 'r', 2), add('x', 'r', 0)], want: 'r(x,a,y,b(c,d),e,z)' },
    { name: 'child added before its parent in the same delta',
      changes: [add('g2', 'p', 1), add('g1', 'p', 0), add('p', 'b', 2, {}, 2)], want: 'r(a,b(c,d,p(g1,g2)),e)' },
    { name: 'grandchild before child before parent, at index 0 everywhere',
      changes: [add('k3', 'k2', 0), add('k2', 'k1', 0), add('k1', 'r', 0)], want: 'r(k1(k2(k3)),a,b(c,d),e)' },
    { name: 'add whose parent is nowhere is dropped with its subtree',
      changes: [add('lost', 'ghost', 0), add('under', 'lost', 0)], want: 'r(a,b(c,d),e)', gone: ['lost', 'under'] },
    { name: 'removal and re-addition of the same id (path changed)',
      changes: [remove('c'), add('c', 'r', 0)], want: 'r(c,a,b(d),e)' },
    { name: 'index past the end is appended', changes: [add('x', 'b', 99)], want: 'r(a,b(c,d,x),e)' },
    { name: 'changed root: everything removed, new tree added',
      changes: [remove('r'), remove('a'), remove('b'), remove('c'), remove('d'), remove('e'),
        add('q1', 'R', 1), add('R', '', 0, {}, 2), add('q0', 'R', 0)],
      want: 'R(q0,q1)', gone: ['r', 'a', 'c'] },
    { name: 'new root without removes replaces the old tree', changes: [add('R', '', 0)], want: 'R', gone: ['r', 'a', 'c'] },
    { name: 'same-role insertion shifts ids: updates plus one add at the end',
      changes: [update('a', { title: 'new' }), add('a2', 'r', 3)], want: 'r(a,b(c,d),e,a2)' },
    { name: 'unknown ids in remove and update are ignored',
      changes: [remove('nope'), update('nope', { title: 'x' })], want: 'r(a,b(c,d),e)' },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const tree = AXTree.fromSnapshot(base());
      tree.applyDelta(c.changes);
      assert.equal(shape(tree), c.want);
      for (const id of c.gone || []) assert.equal(tree.get(id), undefined, `${id} should be gone`);
      // every node in the map is reachable and points at its real parent
      const reachable = new Set();
      const walk = (id, parentId) => {
        reachable.add(id);
        assert.equal(tree.get(id).parentId, parentId);
        tree.get(id).children.forEach((k) => walk(k, id));
      };
      if (tree.rootId !== null) walk(tree.rootId, '');
      assert.deepEqual([...tree.nodes.keys()].sort(), [...reachable].sort());
    });
  }
});

test('field updates change only the listed fields', async (t) => {
  const cases = [
    { name: 'title', fields: { title: 'Count: 2' }, want: { title: 'Count: 2', description: 'desc', value: 1 } },
    { name: 'number value becomes string value', fields: { value: '1' }, want: { value: '1' } },
    { name: 'bool value false is kept', fields: { value: false }, want: { value: false } },
    { name: 'flags', fields: { enabled: false, focused: true }, want: { enabled: false, focused: true } },
    { name: 'frame string', fields: { frame: '12.0,40.5,100.0,20.0' }, want: { frame: { x: 12, y: 40.5, width: 100, height: 20 } } },
    { name: 'negative and exponent frame numbers', fields: { frame: '-3.5,1e-7,2.5E3,0.0' }, want: { frame: { x: -3.5, y: 1e-7, width: 2500, height: 0 } } },
    { name: 'malformed frame is ignored', fields: { frame: '1,2,3' }, want: { frame: { x: 0, y: 0, width: 10, height: 10 } } },
    { name: 'wrongly typed fields are ignored', fields: { title: 5, enabled: 'no', value: [1] }, want: { title: 'old', enabled: true, value: 1 } },
    { name: 'unreported fields stay', fields: { role: 'AXButton', children: [] }, want: { role: 'AXGroup', title: 'old' } },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const tree = AXTree.fromSnapshot(n('r', [n('a', [], { title: 'old', description: 'desc', value: 1 })]));
      const touched = tree.applyDelta([update('a', c.fields)]);
      const node = tree.get('a');
      for (const [k, v] of Object.entries(c.want)) assert.deepEqual(node[k], v, k);
      assert.equal(shape(tree), 'r(a)');
      const anyApplied = !['malformed frame is ignored', 'wrongly typed fields are ignored', 'unreported fields stay'].includes(c.name);
      assert.equal(touched.has('a'), anyApplied);
    });
  }
});

test('snapshot keeps absent optionals absent and takes the later of duplicate ids', () => {
  const tree = AXTree.fromSnapshot(n('r', [n('x', [], { title: 'first' }), n('y'), n('x', [], { title: 'second' })]));
  assert.equal(shape(tree), 'r(y,x)');
  assert.equal(tree.get('x').title, 'second');
  assert.equal('title' in tree.get('y'), false);
  assert.equal('value' in tree.get('y'), false);
  const json = tree.toJSON();
  assert.equal(json.children[1].title, 'second');
  assert.equal(json.children[1].children.length, 0);
});

test('deltas compose: applying a sequence equals the final snapshot', () => {
  const tree = AXTree.fromSnapshot(base());
  tree.applyDelta([remove('b'), remove('c'), remove('d'), add('n', 'r', 1, { title: 'N' }, 1), add('m', 'n', 0)]);
  tree.applyDelta([update('m', { title: 'M', frame: '1.0,2.0,3.0,4.0' }), add('f', 'r', 3)]);
  const expected = AXTree.fromSnapshot(n('r', [
    n('a'), n('n', [{ ...n('m', [], { title: 'M' }), frame: { x: 1, y: 2, width: 3, height: 4 } }], { title: 'N' }), n('e'), n('f'),
  ]));
  // childCount is not carried by deltas, so compare without it
  const strip = (node) => { const { childCount, ...rest } = node; return { ...rest, children: node.children.map(strip) }; };
  assert.deepEqual(strip(tree.toJSON()), strip(expected.toJSON()));
});

test('parseFrameString', () => {
  assert.deepEqual(parseFrameString('0.0,0.0,390.0,844.0'), { x: 0, y: 0, width: 390, height: 844 });
  for (const bad of ['', '1,2,3,', '1,2,3,x', '1,2,3,4,5', null, 'NaN,1,2,3', 'Infinity,1,2,3']) {
    assert.equal(parseFrameString(bad), null, String(bad));
  }
});
