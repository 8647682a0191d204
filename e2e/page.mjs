// The sample page (examples/page/) served on a loopback port for the browser tests, and opened in
// a browser tab until its script has looked for the add-on.
import {pageServer} from '../examples/page/serve.mjs';

function listen(host) {
  const server = pageServer();
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, host, () => resolve(server));
  });
}

// Serves the page on a free port of 127.0.0.1 (origin, which the sample add-on serves) and of
// 127.0.0.2 (otherOrigin, which it does not).
export async function startPageServer() {
  const servers = [await listen('127.0.0.1'), await listen('127.0.0.2')];
  const [origin, otherOrigin] =
      servers.map((s) => `http://${s.address().address}:${s.address().port}`);
  return {origin, otherOrigin, close: () => servers.forEach((s) => s.close())};
}

// Opens origin's sample page in a new tab (a puppeteer browser or a playwright context) and waits
// until its script has connected to the add-on or given up.
export async function openSamplePage(browser, origin) {
  const page = await browser.newPage();
  await page.goto(`${origin}/`);
  await page.waitForSelector('body[data-ready]', {timeout: 30000});
  return page;
}
