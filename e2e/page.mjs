// The sample page (examples/page/) served on loopback ports for the browser tests, opened in a
// browser tab, and the add-on's question whether a site may print (consent.html), answered as a
// person answers it. Works with a playwright context (Chromium) and a puppeteer browser (Firefox).
import {pageServer} from '../examples/page/serve.mjs';

function listen(host) {
  const server = pageServer();
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, host, () => resolve(server));
  });
}

// Serves the page on a free port of 127.0.0.1 (origin, which the sample add-on's manifest names),
// on another port of 127.0.0.1 (samePlaceOtherPort, named too but another site to the person)
// and on one of 127.0.0.2 (otherOrigin, which the manifest does not name).
export async function startPageServer() {
  const servers = [await listen('127.0.0.1'), await listen('127.0.0.1'), await listen('127.0.0.2')];
  const [origin, samePlaceOtherPort, otherOrigin] =
      servers.map((s) => `http://${s.address().address}:${s.address().port}`);
  return {origin, samePlaceOtherPort, otherOrigin, close: () => servers.forEach((s) => s.close())};
}

// Opens origin's sample page in a new tab and, unless ready is false, waits until its script has
// connected to the add-on and had its first answer, or given up.
export async function openSamplePage(browser, origin, {ready = true} = {}) {
  const page = await browser.newPage();
  await page.goto(`${origin}/`);
  if (ready) await untilReady(page);
  return page;
}

export function untilReady(page) {
  return page.waitForSelector('body[data-ready]', {timeout: 30000});
}

const isConsent = (url, origin) => {
  try {
    const u = new URL(url);
    return u.pathname === '/consent.html' && u.searchParams.get('origin') === origin;
  } catch {
    return false;
  }
};

// The page of the add-on's own whose address satisfies wanted (a URL's test), once it is there.
// Each page is asked where it is: a new window's first address is about:blank, and WebDriver
// BiDi (Firefox) reports an add-on's pages as about:blank.
export async function addonPage(browser, wanted) {
  const deadline = Date.now() + 30000;
  for (;;) {
    for (const page of await browser.pages()) {
      const href = await page.evaluate(() => location.href).catch(() => '');
      if (wanted(href)) return page;
    }
    if (Date.now() > deadline) throw new Error('no such page of the add-on within 30 s');
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// Waits until fn(arg), run in the page, is true (at most 30 s). Unlike waitForFunction, it works
// in an add-on's pages, whose content security policy forbids the code that it compiles.
export async function until(page, fn, arg) {
  const deadline = Date.now() + 30000;
  while (!(await page.evaluate(fn, arg).catch(() => false))) {
    if (Date.now() > deadline) throw new Error(`not within 30 s: ${fn}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// The add-on's open question about origin: its page, once it has shown the site's name.
export async function consentPage(browser, origin) {
  const page = await addonPage(browser, (url) => isConsent(url, origin));
  await until(page, () => document.getElementById('site')?.textContent !== '');
  return page;
}

// Answers the open question about origin as a person does: 'allow', 'deny', or 'close' (the
// window closed unanswered). Resolves once the window is gone.
export async function answerConsent(browser, origin, how) {
  const page = await consentPage(browser, origin);
  if (how === 'close') {
    await page.close();
  } else {
    // The add-on closes the window once it has the answer.
    await page.evaluate((id) => document.getElementById(id).click(), how).catch(() => {});
  }
  // Firefox tells nothing of an add-on's window closing: it is gone once it answers no more.
  const deadline = Date.now() + 30000;
  while (!page.isClosed() && await page.evaluate(() => true).catch(() => false)) {
    if (Date.now() > deadline) throw new Error(`the question about ${origin} stayed open`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// The sample page of origin, opened and allowed by the person when the add-on asks; ready.
export async function openAllowedPage(browser, origin) {
  const page = await openSamplePage(browser, origin, {ready: false});
  await answerConsent(browser, origin, 'allow');
  await untilReady(page);
  return page;
}
