// The background: Chromium's service worker, Firefox's background page. The popup talks to the
// helper itself; the functions here do the same steps without a page, so that scripts (the
// browser test, the demo) can call them, e.g.
//   await printLabel({printer: 'Test_Label_Printer', text: 'Hello', wMm: 50.8, hMm: 25.4})
// It also carries the requests of web pages that the page bridge (bridge.js) passes on.
// Firefox loads native.js, label.js and sites.js before this file (the manifest's
// background.scripts); Chromium's service worker loads them here.
if (typeof importScripts === 'function') importScripts('native.js', 'label.js', 'sites.js');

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
//
// A page is served only when the person allowed its site (sites.js): the first request of a site
// never decided opens consent.html and waits for the answer. A site denied or revoked, or a page
// whose question was closed unanswered, is refused with the code site_not_allowed. Each answer
// to the page carries the code of a failure (the helper's own, or the bridge's), and `run`, the
// name of the host process that replied, by which the page sees that its helper was started
// anew.
const BRIDGE_PORT = 'label-helper-bridge';
const HELPER_MISSING = 'the label helper is not installed or it stopped';

// The questions open, by site: {windowId, waiting: [resolve]}; each resolves with 'allowed',
// 'denied' or null (closed unanswered).
const questions = new Map();
// The pages connected now: {origin, helper}.
const pages = new Set();

function ask(origin) {
  let question = questions.get(origin);
  if (!question) {
    question = {windowId: null, waiting: []};
    questions.set(origin, question);
    const url = `${ext.runtime.getURL('consent.html')}?${new URLSearchParams({origin})}`;
    ext.windows.create({url, type: 'popup', width: 440, height: 260}).then(
        (w) => { question.windowId = w.id; },
        (e) => {
          console.warn('label helper: cannot ask about', origin, e);
          answered(origin, null);
        });
  }
  return new Promise((resolve) => question.waiting.push(resolve));
}

function answered(origin, decision) {
  const question = questions.get(origin);
  if (!question) return;
  questions.delete(origin);
  for (const resolve of question.waiting) resolve(decision);
}

ext.windows.onRemoved.addListener((windowId) => {
  for (const [origin, question] of questions) {
    if (question.windowId === windowId) answered(origin, null);
  }
});

// The consent window's answer; only the add-on's own consent page may give one.
ext.runtime.onMessage.addListener((message, sender, reply) => {
  if (typeof message?.consent !== 'string' || sender.id !== ext.runtime.id ||
      !sender.url?.startsWith(ext.runtime.getURL('consent.html'))) {
    return false;
  }
  const origin = siteOf(message.consent);
  if (!origin) return false;
  const decision = message.allow === true ? 'allowed' : 'denied';
  setSite(origin, decision).then(() => {
    const windowId = questions.get(origin)?.windowId;
    answered(origin, decision);
    reply({ok: true});
    // The question's own window, or the tab the answer came from when there is none.
    if (windowId != null) {
      ext.windows.remove(windowId).catch(() => {});
    } else if (sender.tab?.id != null) {
      ext.tabs.remove(sender.tab.id).catch(() => {});
    }
  }, (e) => reply({ok: false, error: e.message}));
  return true;
});

// A site revoked or forgotten in the popup loses its helpers at once.
ext.storage.onChanged.addListener((changes, area) => {
  if (area !== 'local' || !changes[SITES_KEY]) return;
  const sites = changes[SITES_KEY].newValue ?? {};
  for (const page of pages) {
    if (sites[page.origin] !== 'allowed' && page.helper) {
      page.helper.close();
      page.helper = null;
    }
  }
});

// Whether the page may be served now: its site allowed, or allowed when asked.
async function allowed(page) {
  if (!page.origin) return false;
  const decision = (await loadSites())[page.origin];
  if (decision) return decision === 'allowed';
  if (page.unanswered) return false;
  const answer = await ask(page.origin);
  if (answer === null) page.unanswered = true;
  return answer === 'allowed';
}

ext.runtime.onConnect.addListener((port) => {
  if (port.name !== BRIDGE_PORT || port.sender?.id !== ext.runtime.id) return;
  const sender = port.sender;
  const page = {origin: siteOf(sender.url ?? ''), helper: null, unanswered: false};
  if (sender.origin && sender.origin !== page.origin) page.origin = null;
  pages.add(page);
  // The requests pass the consent check one by one, so that they reach the helper in the order
  // the page sent them.
  let checked = Promise.resolve();
  port.onMessage.addListener(({tag, message}) => {
    const answer = (data) => {
      try {
        port.postMessage({tag, ...data});
      } catch {
        // the page went away
      }
    };
    if (!message || typeof message !== 'object' || typeof message.cmd !== 'string') {
      answer({error: 'a request is an object with a cmd', code: 'bad_request'});
      return;
    }
    checked = checked.then(() => allowed(page)).then((yes) => {
      if (!yes) {
        answer({error: `${page.origin ?? 'this page'} is not allowed to print labels`,
                code: 'site_not_allowed'});
        return;
      }
      if (!page.helper || page.helper.closed) page.helper = new HelperPort();
      const helper = page.helper;
      const sent = helper.request(message);
      const run = helper.run;
      sent.then((reply) => answer({reply, run}), async (e) => {
        // Closed by a revocation, or the host ended: not installed, refused, or gone.
        if ((await loadSites())[page.origin] !== 'allowed') {
          answer({error: `${page.origin} is not allowed to print labels`,
                  code: 'site_not_allowed'});
        } else {
          answer({error: HELPER_MISSING, code: 'helper_missing', detail: e.message});
        }
      });
    }, (e) => answer({error: e.message, code: 'internal'}));
  });
  port.onDisconnect.addListener(() => {
    pages.delete(page);
    page.helper?.close();
  });
});
