// A shipping label of 4 × 6 in as a carrier's web service hands it out: a PDF with one page per
// parcel of 288 × 432 pt, the addresses and the parcel number in Helvetica (one of the standard
// fonts every PDF reader has, so nothing is embedded) and the parcel number as a Code 128 barcode
// drawn as filled rectangles. An ES module with no dependency: it runs in a page and in Node.
//
//   import {carrierLabelPdf} from './carrier-label.mjs';
//   const pdf = carrierLabelPdf({parcels: [{number: '00340012345678901234', weightKg: 2.4}]});
//   // pdf: a Uint8Array, ready for helper.printPdf({printer, data: pdf})
//
// Text is written as PDF strings in the fonts' standard encoding; characters outside printable
// ASCII become "?".

export const PAGE_W = 288;  // 4 in in points
export const PAGE_H = 432;  // 6 in

// Code 128: the widths of each symbol's bars and spaces, in modules, bar first; the index is the
// symbol's value. 103-105 start code sets A, B and C; STOP ends every barcode (with its final bar).
export const CODE128 = [
  '212222', '222122', '222221', '121223', '121322', '131222', '122213', '122312', '132212',
  '221213', '221312', '231212', '112232', '122132', '122231', '113222', '123122', '123221',
  '223211', '221132', '221231', '213212', '223112', '312131', '311222', '321122', '321221',
  '312212', '322112', '322211', '212123', '212321', '232121', '111323', '131123', '131321',
  '112313', '132113', '132311', '211313', '231113', '231311', '112133', '112331', '132131',
  '113123', '113321', '133121', '313121', '211331', '231131', '213113', '213311', '213131',
  '311123', '311321', '331121', '312113', '312311', '332111', '314111', '221411', '431111',
  '111224', '111422', '121124', '121421', '141122', '141221', '112214', '112412', '122114',
  '122411', '142112', '142211', '241211', '221114', '413111', '241112', '134111', '111242',
  '121142', '121241', '114212', '124112', '124211', '411212', '421112', '421211', '212141',
  '214121', '412121', '111143', '111341', '131141', '114113', '114311', '411113', '411311',
  '113141', '114131', '311141', '411131', '211412', '211214', '211232',
];
export const START_B = 104;
export const START_C = 105;
export const STOP = '2331112';
// The light margin a scanner needs on each side of a Code 128 barcode, in modules.
export const QUIET_ZONE = 10;

// The symbol values of text as Code 128, start and check symbol included (the stop is not a value):
// code set C (two digits a symbol) for an even number of digits, else code set B (printable
// ASCII). Throws for an empty text or a character that set B lacks.
export function code128Values(text) {
  let values;
  if (/^(\d\d)+$/.test(text)) {
    values = [START_C];
    for (let i = 0; i < text.length; i += 2) values.push(Number(text.slice(i, i + 2)));
  } else {
    if (!/^[\x20-\x7e]+$/.test(text)) throw new Error(`code 128: cannot encode "${text}"`);
    values = [START_B, ...[...text].map((c) => c.charCodeAt(0) - 32)];
  }
  // The check symbol: the start's value plus each symbol's value times its position, modulo 103.
  const sum = values.reduce((s, v, i) => s + v * Math.max(i, 1), 0);
  return [...values, sum % 103];
}

// The barcode of text as widths in modules, bar first and alternating, quiet zones left out.
export function code128Widths(text) {
  const pattern = code128Values(text).map((v) => CODE128[v]).join('') + STOP;
  return [...pattern].map(Number);
}

// A number as the content stream writes it: at most 2 decimals, no exponent.
const num = (x) => String(Math.round(x * 100) / 100);

// A PDF string literal of text: printable ASCII, with "\", "(" and ")" escaped.
function pdfString(text) {
  const ascii = String(text).replace(/[^\x20-\x7e]/g, '?');
  return `(${ascii.replace(/[\\()]/g, (c) => `\\${c}`)})`;
}

// Drawing operators of one page's content stream (y upwards from the page's lower edge).
class Content {
  constructor() {
    this.ops = [];
  }
  text(x, y, font, size, words) {
    this.ops.push(`BT /${font} ${num(size)} Tf ${num(x)} ${num(y)} Td ${pdfString(words)} Tj ET`);
  }
  box(x, y, w, h) {
    this.ops.push(`${num(x)} ${num(y)} ${num(w)} ${num(h)} re f`);
  }
  // A rule: a filled box of thickness t.
  hline(x, y, w, t = 1.5) {
    this.box(x, y - t / 2, w, t);
  }
  // The barcode of text, centred between x and x + w, from y up to y + h; the module width is the
  // largest multiple of 0.25 pt that fits the barcode with its quiet zones, at most 1.5 pt.
  barcode(x, y, w, h, text) {
    const widths = code128Widths(text);
    const modules = widths.reduce((a, b) => a + b, 0);
    const module = Math.min(1.5, Math.floor((w / (modules + 2 * QUIET_ZONE)) * 4) / 4);
    if (module <= 0) throw new Error(`code 128: "${text}" does not fit ${num(w)} pt`);
    let at = x + (w - modules * module) / 2;
    widths.forEach((width, i) => {
      if (i % 2 === 0) this.box(at, y, width * module, h);
      at += width * module;
    });
  }
  toString() {
    return this.ops.join('\n') + '\n';
  }
}

const MARGIN = 14;

// One parcel's page: sender, service, recipient, routing, the barcode and the parcel's line.
function parcelPage(shipment, parcel, index, count) {
  const c = new Content();
  const left = MARGIN;
  const width = PAGE_W - 2 * MARGIN;

  // The sender, small, at the top left; the service in a black box at the top right.
  let y = PAGE_H - MARGIN - 8;
  c.text(left, y, 'F1', 7, 'FROM:');
  for (const line of shipment.from) {
    y -= 9;
    c.text(left, y, 'F1', 8, line);
  }
  c.box(PAGE_W - MARGIN - 72, PAGE_H - MARGIN - 52, 72, 52);
  c.ops.push('1 g');  // white text in the black box
  const code = shipment.serviceCode;
  c.text(PAGE_W - MARGIN - 36 - roughWidth(code, 26) / 2, PAGE_H - MARGIN - 35, 'F2', 26, code);
  c.ops.push('0 g');
  c.hline(left, PAGE_H - MARGIN - 60, width);

  // The recipient, large.
  y = PAGE_H - MARGIN - 78;
  c.text(left, y, 'F1', 8, 'SHIP TO:');
  shipment.to.forEach((line, i) => {
    y -= i === 0 ? 18 : 15;
    c.text(left + 10, y, 'F2', 13, line);
  });
  c.hline(left, 262, width);

  // Routing: the destination as a sorting centre reads it, and the service's name.
  c.text(left, 228, 'F2', 30, shipment.route);
  c.text(left, 210, 'F1', 10, shipment.service);
  c.hline(left, 200, width, 3);

  // The parcel number as barcode, and below it as text.
  c.text(left, 188, 'F1', 7, 'PARCEL NUMBER');
  c.barcode(left, 96, width, 84, parcel.number);
  const readable = spaced(parcel.number);
  c.text((PAGE_W - roughWidth(readable, 11)) / 2, 82, 'F2', 11, readable);
  c.hline(left, 72, width);

  // The parcel's own line and the shipment's.
  c.text(left, 56, 'F2', 11, `PARCEL ${index + 1} OF ${count}`);
  if (parcel.weightKg != null) c.text(left + 120, 56, 'F1', 10, `WEIGHT ${parcel.weightKg} KG`);
  c.text(left, 40, 'F1', 8, `REF: ${shipment.reference}`);
  c.text(left, 28, 'F1', 8, `SHIP DATE: ${shipment.date}`);
  return c.toString();
}

// About how wide text is in Helvetica-Bold at size pt, for centring: its digits are 0.556 em
// wide, a space 0.278 em, other characters taken as 0.65 em.
function roughWidth(text, size) {
  let em = 0;
  for (const ch of text) em += /\d/.test(ch) ? 0.556 : ch === ' ' ? 0.278 : 0.65;
  return em * size;
}

// A parcel number of digits in groups of four, as people read it out; others as they are.
function spaced(number) {
  if (!/^\d+$/.test(number)) return number;
  return number.replace(/(.{4})(?=.)/g, '$1 ');
}

const DEFAULTS = {
  from: ['Brivel Supplies', 'Werkstrasse 4', '80331 Munich', 'Germany'],
  to: ['Jana Novak', 'Lindenweg 12', '10115 Berlin', 'Germany'],
  route: 'DE 101 15',
  service: 'STANDARD PARCEL',
  serviceCode: 'P',
  reference: 'ORDER 1001',
};

// The shipment's label as a PDF: one page per parcel ({number, weightKg}), in order. Every other
// member has a sample value; date is "YYYY-MM-DD" (today when absent). Returns a Uint8Array.
export function carrierLabelPdf({parcels = [{number: '00340012345678901234', weightKg: 2.4}],
                                 date = new Date().toISOString().slice(0, 10),
                                 ...rest} = {}) {
  if (!parcels.length) throw new Error('a shipment has at least one parcel');
  const shipment = {...DEFAULTS, ...rest, date};
  const pages = parcels.map((p, i) => parcelPage(shipment, p, i, parcels.length));
  return writePdf(pages);
}

// A PDF of pages (each a content stream) of PAGE_W × PAGE_H pt with the fonts F1 (Helvetica) and
// F2 (Helvetica-Bold). Objects: 1 the catalog, 2 the page tree, 3 and 4 the fonts, then each page
// and its content stream. Everything written is Latin-1, one byte a character, so offsets are
// string lengths.
export function writePdf(pages) {
  const objects = [];  // objects[n - 1] is the body of object n
  const pageRefs = pages.map((_, i) => `${5 + 2 * i} 0 R`);
  objects.push('<< /Type /Catalog /Pages 2 0 R >>');
  objects.push(`<< /Type /Pages /Kids [${pageRefs.join(' ')}] /Count ${pages.length} >>`);
  for (const base of ['Helvetica', 'Helvetica-Bold']) {
    objects.push(`<< /Type /Font /Subtype /Type1 /BaseFont /${base} /Encoding /WinAnsiEncoding >>`);
  }
  pages.forEach((content, i) => {
    objects.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${PAGE_W} ${PAGE_H}] ` +
                 `/Resources << /Font << /F1 3 0 R /F2 4 0 R >> >> /Contents ${6 + 2 * i} 0 R >>`);
    // The line feed after the data is the stream's end of line, not counted in its Length.
    objects.push(`<< /Length ${content.length} >>\nstream\n${content}\nendstream`);
  });

  // The header's second line: bytes over 127, so that programs treat the file as binary.
  let out = '%PDF-1.4\n%\xe2\xe3\xcf\xd3\n';
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = out.length;
  // Each cross-reference entry is 20 bytes: 10 digits of offset, 5 of generation, n or f, and
  // a space and a line feed.
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const offset of offsets) out += `${String(offset).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Uint8Array.from(out, (ch) => ch.charCodeAt(0));
}
