// The background: Chromium's service worker, Firefox's background page. The popup talks to the
// helper itself; the functions here do the same steps without a page, so that scripts (the
// browser test, the demo) can call them, e.g.
//   await printLabel({printer: 'Test_Label_Printer', text: 'Hello', wMm: 50.8, hMm: 25.4})
// It also carries the requests of web pages that the page bridge (bridge.js) passes on.
// Firefox loads native.js and label.js before this file (the manifest's background.scripts);
// Chromium's service worker loads them here.
if (typeof importScripts === 'function') importScripts('native.js', 'label.js');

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

// The page bridge. bridge.js, which the manifest injects only into the pages of the origins it
// names, connects with this name once per page; each such page gets one host process of its own
// (so its idempotency keys hold for as long as the page stays), and only host requests pass: a
// page can ask the helper exactly what this add-on's own code can, nothing of the add-on itself.
const BRIDGE_PORT = 'label-helper-bridge';

ext.runtime.onConnect.addListener((page) => {
  if (page.name !== BRIDGE_PORT || page.sender?.id !== ext.runtime.id) return;
  let helper = null;
  page.onMessage.addListener(({tag, message}) => {
    const answer = (reply) => page.postMessage({tag, ...reply});
    if (!message || typeof message !== 'object' || typeof message.cmd !== 'string') {
      answer({error: 'a request is an object with a cmd'});
      return;
    }
    if (!helper || helper.closed) helper = new HelperPort();
    helper.request(message).then((reply) => answer({reply}), (e) => answer({error: e.message}));
  });
  page.onDisconnect.addListener(() => helper?.close());
});
