// Draws a label on a canvas (a page's <canvas> or an OffscreenCanvas in the service worker) and
// turns it into the Base64 PNG that the helper's "print" command takes.
const DOTS_PER_MM = 8; // 203 dpi, the usual resolution of label printers

function labelSizePx(wMm, hMm) {
  return [Math.round(wMm * DOTS_PER_MM), Math.round(hMm * DOTS_PER_MM)];
}

// Black on white: the text on top, a barcode-like pattern made from its characters below.
function drawLabel(canvas, text) {
  const g = canvas.getContext('2d');
  const {width: w, height: h} = canvas;
  g.fillStyle = '#fff';
  g.fillRect(0, 0, w, h);
  g.fillStyle = '#000';
  const margin = Math.round(h * 0.08);
  g.font = `bold ${Math.round(h * 0.2)}px sans-serif`;
  g.textBaseline = 'top';
  g.fillText(text, margin, margin, w - 2 * margin);

  // Eight bars per character, wide for a 1 bit and narrow for a 0, between two guard bars.
  const bits = [1, 1];
  for (const ch of text) {
    const code = ch.codePointAt(0) & 0xff;
    for (let b = 7; b >= 0; b--) bits.push((code >> b) & 1);
  }
  bits.push(1, 1);
  // Spread over the width; bar edges on whole pixels, so that the bars stay crisp.
  const unit = (w - 2 * margin) / bits.reduce((sum, bit) => sum + (bit ? 3 : 2), 0);
  const top = Math.round(h * 0.4);
  let x = margin;
  for (const bit of bits) {
    const bar = (bit ? 2 : 1) * unit;
    g.fillRect(Math.round(x), top, Math.round(x + bar) - Math.round(x), h - top - margin);
    x += bar + unit;
  }
}

async function pngBase64(canvas) {
  const blob = canvas.convertToBlob
    ? await canvas.convertToBlob({type: 'image/png'})
    : await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
  const bytes = new Uint8Array(await blob.arrayBuffer());
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}
