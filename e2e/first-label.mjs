// A person's first label, as README's "Print your first label" tells it, in Debian's Chromium:
// the sample add-on of the installed package loaded unpacked, its popup opened, the test printer
// chosen and Print pressed. Runs as that person, in their home, after `label-helper install
// --browser chromium --extension-id ...` and `label-helper test-printer on` (script/first-label
// does all of it). Says each step; prints the popup's last word, and fails when it is not "done".
//
//   node e2e/first-label.mjs [EXTENSION_DIR]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {chromium} from 'playwright-core';
import {chromiumArgs, chromiumPath, extensionID} from './browser.mjs';

const extensionDir = process.argv[2] || '/usr/share/doc/label-helper/examples/extension';
const SAMPLE_ID = 'dpkflnocbiacimgbfnaifialnofjaomc';  // as README names it
const TEST_PRINTER = 'Test_Label_Printer';
const home = process.env.HOME || os.homedir();
// Where Chromium keeps a user's profile, and where `label-helper install --browser chromium`
// registered the helper (NativeMessagingHosts in it).
const profile = path.join(home, '.config', 'chromium');

const say = (text) => console.log(`first-label: ${text}`);

// The popup's status line, until it matches want; a status that matches failed (the popup's
// error texts) or a wait beyond timeout ends the run with what the popup said last.
async function untilStatus(page, want, what, timeout = 30000) {
  const failed = /^(list_printers|media|print|job_status): |^no printers$|lists no media sizes|^job \S+: (?!done)/;
  const status = page.locator('#status');
  try {
    // A locator's text match, as the popup's page allows no script built from strings.
    await status.filter({hasText: new RegExp(`(?:${want.source})|(?:${failed.source})`)})
        .waitFor({timeout});
  } catch (e) {
    if (e.name !== 'TimeoutError') throw new Error(`${what}: ${e.message}`);
    throw new Error(`${what}: no answer within ${timeout / 1000} s; the popup says "${await status.textContent()}"`);
  }
  const text = await status.textContent();
  if (!want.test(text)) throw new Error(`${what}: the popup says "${text}"`);
  return text;
}

async function main() {
  if (!fs.existsSync(path.join(extensionDir, 'manifest.json'))) {
    throw new Error(`no sample add-on in ${extensionDir}: is the package installed?`);
  }
  const id = extensionID(extensionDir);
  if (id !== SAMPLE_ID) throw new Error(`the add-on in ${extensionDir} has the ID ${id}, not ${SAMPLE_ID}`);
  if (!fs.existsSync(chromiumPath)) throw new Error(`no browser at ${chromiumPath}: install chromium`);

  say(`starting ${chromiumPath} headless, profile ${profile}, add-on loaded unpacked from ${extensionDir}`);
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    timeout: 60000,
    ignoreDefaultArgs: ['--disable-extensions'],
    args: chromiumArgs(extensionDir),
  });
  try {
    const page = await ctx.newPage();
    say(`opening the popup, chrome-extension://${id}/popup.html`);
    await page.goto(`chrome-extension://${id}/popup.html`);
    const choice = page.locator(`#printers li[data-name="${TEST_PRINTER}"]`);
    try {
      await choice.waitFor({timeout: 30000});
    } catch {
      const listed = await page.locator('#printers li').allTextContents();
      throw new Error(`the popup lists no ${TEST_PRINTER} (it lists ${JSON.stringify(listed)}; ` +
                      `it says "${await page.locator('#status').textContent()}")`);
    }
    say(`the popup lists ${await choice.textContent()}; choosing it`);
    await choice.click();
    await untilStatus(page, /^ready to print/, `the sizes of ${TEST_PRINTER}`);
    const sizes = await page.locator('#sizes option').allTextContents();
    say(`its sizes: ${sizes.join(', ')}; printing on the first`);
    await page.click('#print');
    say(`the popup says: ${await untilStatus(page, /^job \S+: done/, 'the print')}`);
  } finally {
    await ctx.close();
  }
}

main().catch((e) => {
  console.error(`first-label: ${e.message}`);
  process.exit(1);
});
