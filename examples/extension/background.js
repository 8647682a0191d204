// The service worker. The popup talks to the helper itself; the functions here do the same
// steps without a page, so that scripts (the browser test, the demo) can call them, e.g.
//   await printLabel({printer: 'Test_Label_Printer', text: 'Hello', wMm: 50.8, hMm: 25.4})
importScripts('native.js', 'label.js');

// Every message to and from the helper, for whoever wants to show them.
const traffic = [];
let helper = null;

function port() {
  if (!helper || helper.closed) {
    helper = new HelperPort((direction, message) => traffic.push({direction, message}));
  }
  return helper;
}

function ping() {
  return askOnce({cmd: 'ping'});
}

function listPrinters() {
  return port().request({cmd: 'list_printers'});
}

function media(printer) {
  return port().request({cmd: 'media', printer});
}

async function drawPNG(text, wMm, hMm) {
  const canvas = new OffscreenCanvas(...labelSizePx(wMm, hMm));
  drawLabel(canvas, text);
  return pngBase64(canvas);
}

// Sends a label; data is a Base64 PNG (drawn from text when absent). Returns the data sent and
// the helper's reply.
async function printLabel({printer, text = 'Hello', data, wMm, hMm, key, title = text}) {
  data ??= await drawPNG(text, wMm, hMm);
  key ??= crypto.randomUUID();
  const reply = await port().request({cmd: 'print', printer, data, wMm, hMm, title, key});
  return {data, key, reply};
}

function waitForJob(printer, jobId) {
  return port().waitForJob(printer, jobId);
}
