// The sample page's carrier label (examples/page/carrier-label.mjs) in Node: the PDF it writes
// is read back as a PDF reader reads it (the header, the trailer's startxref, the cross-reference
// table whose offsets must point at their objects, the page tree, each page's MediaBox and content
// stream), and the barcode drawn on each page is read back from its rectangles into the parcel
// number. Where poppler's pdftoppm and zbar's zbarimg are installed, a barcode reader reads the
// rendered pages too.
//
//   node --test e2e/carrier-label.test.mjs
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {describe, test} from 'node:test';
import {CODE128, PAGE_H, PAGE_W, QUIET_ZONE, START_B, START_C, STOP, carrierLabelPdf,
        code128Values, writePdf} from '../examples/page/carrier-label.mjs';

// The file as text of one character a byte, so that string offsets are byte offsets.
const latin1 = (bytes) => Buffer.from(bytes).toString('latin1');

// Reads a PDF as a reader does, from its end: startxref, the cross-reference table and the
// trailer. Each object is taken at the offset the table gives and must begin with "N 0 obj".
// Returns {objects: Map of number to its text between "obj" and "endobj", trailer}.
function readPdf(bytes) {
  const text = latin1(bytes);
  assert.match(text, /^%PDF-1\.\d\n%[\x80-\xff]{4}\n/, 'header');
  assert.match(text, /%%EOF\n$/);
  const start = Number(/startxref\n(\d+)\n%%EOF\n$/.exec(text)?.[1]);
  assert.equal(text.slice(start, start + 5), 'xref\n', 'startxref points at the table');
  const head = /^xref\n0 (\d+)\n/.exec(text.slice(start));
  assert.ok(head, 'one subsection from object 0');
  const count = Number(head[1]);
  const entries = text.slice(start + head[0].length, start + head[0].length + 20 * count);
  assert.equal(entries.slice(0, 20), '0000000000 65535 f \n');
  const objects = new Map();
  for (let n = 1; n < count; n++) {
    const entry = entries.slice(20 * n, 20 * n + 20);
    assert.match(entry, /^\d{10} 00000 n \n$/, `entry ${n}`);
    const at = Number(entry.slice(0, 10));
    const opening = `${n} 0 obj\n`;
    assert.equal(text.slice(at, at + opening.length), opening, `object ${n} at ${at}`);
    const end = text.indexOf('\nendobj\n', at);
    assert.ok(end > at, `object ${n} ends`);
    objects.set(n, text.slice(at + opening.length, end));
  }
  const trailer = text.slice(start + head[0].length + 20 * count);
  assert.match(trailer, /^trailer\n<< \/Size (\d+) \/Root 1 0 R >>\nstartxref\n/);
  assert.equal(Number(/\/Size (\d+)/.exec(trailer)[1]), count);
  return {objects};
}

const ref = (dict, key) => Number(new RegExp(`/${key} (\\d+) 0 R`).exec(dict)?.[1]);

// The pages of a PDF that readPdf read, in the page tree's order: each its MediaBox and its
// content stream, whose Length must be the bytes between "stream\n" and "\nendstream".
function pagesOf({objects}) {
  const catalog = objects.get(1);
  assert.match(catalog, /\/Type \/Catalog/);
  const tree = objects.get(ref(catalog, 'Pages'));
  const kids = [...(/\/Kids \[([^\]]*)\]/.exec(tree)[1]).matchAll(/(\d+) 0 R/g)].map((m) => +m[1]);
  assert.equal(Number(/\/Count (\d+)/.exec(tree)[1]), kids.length);
  return kids.map((n) => {
    const page = objects.get(n);
    assert.match(page, /\/Type \/Page\b/);
    assert.equal(ref(page, 'Parent'), ref(catalog, 'Pages'));
    for (const font of ['F1', 'F2']) {
      assert.match(objects.get(ref(page, font)), /\/Subtype \/Type1 \/BaseFont \/Helvetica/);
    }
    const stream = objects.get(ref(page, 'Contents'));
    const m = /^<< \/Length (\d+) >>\nstream\n([\s\S]*)\nendstream$/.exec(stream);
    assert.ok(m, `page ${n}'s contents are a stream`);
    assert.equal(m[2].length, Number(m[1]), 'Length');
    const box = /\/MediaBox \[([^\]]*)\]/.exec(page)[1].split(' ').map(Number);
    return {box, content: m[2]};
  });
}

// The strings that a content stream shows, unescaped.
function shown(content) {
  return [...content.matchAll(/\(((?:\\.|[^\\)])*)\) Tj/g)]
      .map((m) => m[1].replace(/\\(.)/g, '$1'));
}

// Reads the barcode on a page back from its filled rectangles: the bars are the rectangles of
// the largest height (all of them of that height), the spaces the gaps between them. Checks that
// nothing else is drawn within the quiet zones beside them, and returns the symbol values and the
// text they encode.
function readBarcode(content) {
  const boxes = [...content.matchAll(/^(\S+) (\S+) (\S+) (\S+) re f$/gm)]
                    .map((m) => m.slice(1).map(Number)).map(([x, y, w, h]) => ({x, y, w, h}));
  const tallest = Math.max(...boxes.map((b) => b.h));
  const bars = boxes.filter((b) => b.h === tallest).sort((a, b) => a.x - b.x);
  const module = Math.min(...bars.map((b) => b.w));
  const widths = [];
  bars.forEach((bar, i) => {
    if (i > 0) widths.push((bar.x - bars[i - 1].x - bars[i - 1].w) / module);
    widths.push(bar.w / module);
  });
  // Whole modules, up to the rounding of the positions to 0.01 pt.
  for (const w of widths) assert.ok(Math.abs(w - Math.round(w)) < 0.01 && w >= 0.99, `${w}`);
  const left = bars[0].x;
  const right = bars.at(-1).x + bars.at(-1).w;
  const [bottom, top] = [bars[0].y, bars[0].y + tallest];
  for (const b of boxes.filter((b) => b.h !== tallest)) {
    const overlapsBand = b.y < top && b.y + b.h > bottom;
    const nearX = b.x < right + QUIET_ZONE * module && b.x + b.w > left - QUIET_ZONE * module;
    assert.ok(!(overlapsBand && nearX), `a mark in the quiet zone: ${JSON.stringify(b)}`);
  }
  assert.ok(left >= QUIET_ZONE * module && right <= PAGE_W - QUIET_ZONE * module);

  const pattern = widths.map((w) => Math.round(w)).join('');
  assert.ok(pattern.endsWith(STOP), 'ends with the stop symbol');
  const symbols = pattern.slice(0, -STOP.length);
  assert.equal(symbols.length % 6, 0);
  const values = [];
  for (let i = 0; i < symbols.length; i += 6) {
    const v = CODE128.indexOf(symbols.slice(i, i + 6));
    assert.ok(v >= 0, `no symbol ${symbols.slice(i, i + 6)}`);
    values.push(v);
  }
  const [start, ...rest] = values;
  const check = rest.pop();
  assert.equal(check, (start + rest.reduce((s, v, i) => s + v * (i + 1), 0)) % 103, 'check symbol');
  let text;
  if (start === START_C) text = rest.map((v) => String(v).padStart(2, '0')).join('');
  else if (start === START_B) text = String.fromCharCode(...rest.map((v) => v + 32));
  else assert.fail(`start symbol ${start}`);
  return {values, text};
}

const DATE = '2024-05-06';

describe('the carrier label is a 4 × 6 in PDF with a barcode of each parcel number', () => {
  test('Code 128: every symbol is 11 modules, its bars even, no two alike', () => {
    assert.equal(CODE128.length, 106);
    assert.equal(new Set(CODE128).size, 106);
    for (const [value, p] of CODE128.entries()) {
      const w = [...p].map(Number);
      assert.equal(w.reduce((a, b) => a + b), 11, `${value}: ${p}`);
      assert.equal((w[0] + w[2] + w[4]) % 2, 0, `${value}: ${p}`);
      assert.ok(w.every((x) => x >= 1 && x <= 4), `${value}: ${p}`);
    }
    assert.equal([...STOP].reduce((a, b) => a + Number(b), 0), 13);
  });

  test('Code 128 values: the code set by the text, the check symbol by hand', () => {
    const cases = [
      // Start C, 12, 34; check (105 + 12 + 2 * 34) % 103.
      {text: '1234', values: [105, 12, 34, 82]},
      // Start B, "A", "B"; check (104 + 33 + 2 * 34) % 103.
      {text: 'AB', values: [104, 33, 34, 102]},
      // An odd number of digits goes in set B.
      {text: '123', values: [104, 17, 18, 19, (104 + 17 + 36 + 57) % 103]},
      {text: '00', values: [105, 0, 2]},
    ];
    for (const {text, values} of cases) assert.deepEqual(code128Values(text), values, text);
    for (const text of ['', 'Straße', 'tab\there']) {
      assert.throws(() => code128Values(text), /^Error: code 128: cannot encode/, text);
    }
  });

  test('one parcel: a PDF that a reader finds its way through, on 288 × 432 pt', () => {
    const pdf = carrierLabelPdf({date: DATE});
    assert.ok(pdf instanceof Uint8Array);
    const pages = pagesOf(readPdf(pdf));
    assert.equal(pages.length, 1);
    assert.deepEqual(pages[0].box, [0, 0, 288, 432]);
    assert.deepEqual([PAGE_W, PAGE_H], [288, 432]);
    const words = shown(pages[0].content);
    for (const w of ['SHIP TO:', 'Jana Novak', '0034 0012 3456 7890 1234', 'PARCEL 1 OF 1',
                     'WEIGHT 2.4 KG', `SHIP DATE: ${DATE}`]) {
      assert.ok(words.includes(w), `"${w}" in ${JSON.stringify(words)}`);
    }
    assert.equal(readBarcode(pages[0].content).text, '00340012345678901234');
    // Everything drawn lies on the page.
    for (const m of pages[0].content.matchAll(/^(\S+) (\S+) (\S+) (\S+) re f$/gm)) {
      const [x, y, w, h] = m.slice(1).map(Number);
      assert.ok(x >= 0 && y >= 0 && x + w <= PAGE_W && y + h <= PAGE_H, m[0]);
    }
    // The same shipment and date make the same bytes.
    assert.deepEqual(carrierLabelPdf({date: DATE}), pdf);
  });

  test('a shipment of several parcels: one page each, in order, each with its own barcode', () => {
    const parcels = [
      {number: '00340012345678901234', weightKg: 2.4},
      {number: 'BRV-000123-B', weightKg: 1},
      {number: '12345'},
    ];
    const pages = pagesOf(readPdf(carrierLabelPdf({parcels, date: DATE})));
    assert.equal(pages.length, 3);
    pages.forEach(({box, content}, i) => {
      assert.deepEqual(box, [0, 0, 288, 432]);
      assert.equal(readBarcode(content).text, parcels[i].number);
      assert.ok(shown(content).includes(`PARCEL ${i + 1} OF 3`));
    });
    assert.ok(!shown(pages[2].content).some((w) => w.startsWith('WEIGHT')), 'no weight given');
    assert.throws(() => carrierLabelPdf({parcels: []}), /at least one parcel/);
  });

  test('text: "\\", "(" and ")" escaped, characters beyond ASCII shown as "?"', () => {
    const to = ['Zoë (back door)', 'C:\\depot', 'Łódź'];
    const [page] = pagesOf(readPdf(carrierLabelPdf({to, date: DATE})));
    assert.ok(page.content.includes('(Zo? \\(back door\\)) Tj'));
    const words = shown(page.content);
    for (const w of ['Zo? (back door)', 'C:\\depot', '??d?']) assert.ok(words.includes(w), w);
  });

  test('writePdf: the offsets hold for any number of pages and any length of content', () => {
    const many = Array.from({length: 12}, (_, i) => 'x'.repeat(i));
    for (const contents of [['0 0 1 1 re f\n'], many]) {
      const pages = pagesOf(readPdf(writePdf(contents)));
      assert.deepEqual(pages.map((p) => p.content), contents);
    }
  });

  test('a barcode reader reads each rendered page\'s parcel number', (t) => {
    const has = (tool) => {
      try {
        execFileSync(tool, ['-h'], {stdio: 'ignore'});
        return true;
      } catch (e) {
        return e.code !== 'ENOENT';
      }
    };
    if (!has('pdftoppm') || !has('zbarimg')) {
      t.skip('needs pdftoppm (poppler-utils) and zbarimg (zbar-tools)');
      return;
    }
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'carrier-label-'));
    try {
      // Ten numbers in code set C that use every value from 0 to 99 once, and one in set B: a
      // symbol that the table has wrong fails here, where the test's own reading cannot tell.
      const parcels = Array.from({length: 10}, (_, i) => ({
        number: Array.from({length: 10}, (_, j) => String(10 * i + j).padStart(2, '0')).join(''),
      }));
      parcels.push({number: 'BRV-000123-B'});
      fs.writeFileSync(path.join(dir, 'label.pdf'), carrierLabelPdf({parcels, date: DATE}));
      const run = (tool, args) => execFileSync(tool, args, {
        cwd: dir, encoding: 'utf8', timeout: 30000, stdio: ['ignore', 'pipe', 'ignore'],
      });
      run('pdftoppm', ['-r', '200', '-png', 'label.pdf', 'page']);
      const pngs = fs.readdirSync(dir).filter((f) => f.endsWith('.png')).sort();
      const read = pngs.map((f) => run('zbarimg', ['-q', '--raw', f]).trim());
      assert.deepEqual(read, parcels.map((p) => p.number));
    } finally {
      fs.rmSync(dir, {recursive: true, force: true});
    }
  });
});
