// The demo: a label travels from the sample add-on in a real (headless) Chromium through the
// helper to a file. Everything happens in a scratch home folder, which is kept so that the label
// can be opened afterwards.
//
//   node e2e/demo.mjs build/helper
import fs from 'node:fs';
import path from 'node:path';
import {cupsScheduler, environment, extensionID, helper, launch, root, scratchHome} from './browser.mjs';

const exe = path.resolve(root, process.argv[2] || 'build/helper');
const id = extensionID();
const bold = (s) => (process.stdout.isTTY ? `\x1b[1m${s}\x1b[0m` : s);

function step(title) {
  console.log(`\n${bold(`== ${title}`)}`);
}

function indent(text) {
  return text.trimEnd().split('\n').map((l) => `   ${l}`).join('\n');
}

// A message as JSON, with the label's Base64 shortened.
function show(message) {
  const short = {...message};
  if (typeof short.data === 'string' && short.data.length > 40) {
    short.data = `${short.data.slice(0, 24)}… (${short.data.length} Base64 characters)`;
  }
  return JSON.stringify(short);
}

async function main() {
  if (!fs.existsSync(exe)) throw new Error(`no helper at ${exe}: build it first (make)`);
  const home = scratchHome('label-helper-demo-');
  // The sample add-on's ID is not one of the helper's two built-in IDs: LABEL_HELPER_DEV lets
  // it in. A released add-on needs no such setting.
  const env = environment(home, {LABEL_HELPER_DEV: '1'});
  console.log(`Scratch home folder (HOME for the helper and the browser): ${home}`);

  step(`helper install --extension-id ${id}`);
  console.log(indent(helper(exe, ['install', '--extension-id', id], env)));
  step('helper test-printer on');
  console.log(indent(helper(exe, ['test-printer', 'on'], env)));

  step('Chromium (headless) starts with the sample add-on from examples/extension');
  const started = Date.now();
  const {ctx, worker} = await launch(home, env);
  try {
    console.log(`   service worker ${worker.url()} ready in ${Date.now() - started} ms`);

    step('chrome.runtime.sendNativeMessage: one request, one host process');
    console.log(`   → ${show({cmd: 'ping'})}`);
    const pong = await worker.evaluate(() => ping());
    console.log(`   ← ${show(pong)}`);

    step('chrome.runtime.connectNative: one host process for the requests below');
    const printers = await worker.evaluate(() => listPrinters());
    if (!printers.ok) throw new Error(`list_printers: ${printers.error}`);
    await worker.evaluate(() => media('Test_Label_Printer'));
    const first = await worker.evaluate(() => printLabel(
        {printer: 'Test_Label_Printer', text: 'Parcel 42', wMm: 50.8, hMm: 25.4, key: 'order-42'}));
    if (!first.reply.ok) throw new Error(`print: ${first.reply.error}`);
    // A retry of the same request, as after a lost reply: the key makes it print only once.
    await worker.evaluate((data) => printLabel(
        {printer: 'Test_Label_Printer', data, text: 'Parcel 42', wMm: 50.8, hMm: 25.4, key: 'order-42'}),
        first.data);
    await worker.evaluate((jobId) => waitForJob('Test_Label_Printer', jobId), first.reply.jobId);
    for (const {direction, message} of await worker.evaluate(() => traffic)) {
      console.log(`   ${direction === '>' ? '→' : '←'} ${show(message)}`);
    }

    step('The saved label');
    const labelDir = path.join(home, 'Desktop', 'Test labels');
    const files = fs.readdirSync(labelDir).sort();
    const sent = Buffer.from(first.data, 'base64');
    for (const f of files) {
      const file = path.join(labelDir, f);
      const same = fs.readFileSync(file).equals(sent) ? ', the very PNG the add-on drew' : '';
      console.log(`   ${file} (${fs.statSync(file).size} bytes${same})`);
    }
    console.log(`   ${files.length} file(s) for two print requests with one key.`);
    console.log(`   Open it: xdg-open "${path.join(labelDir, files[0])}"`);

    const page = await ctx.newPage();
    await page.setViewportSize({width: 460, height: 520});
    await page.goto(`chrome-extension://${id}/popup.html`);
    await page.locator('#printers li').first().click();
    await page.locator('#sizes option').nth(1).waitFor({state: 'attached'});
    await page.selectOption('#sizes', {index: 1});
    const shot = path.join(home, 'popup.png');
    await page.screenshot({path: shot});
    console.log(`   The add-on's popup with its preview: ${shot}`);

    step('CUPS');
    const queues = printers.printers.filter((p) => p.name !== 'Test_Label_Printer');
    if (queues.length > 0) {
      console.log(`   Queues: ${queues.map((p) => `${p.name} (${p.status})`).join(', ')}`);
      console.log(`   Pick one in the add-on's popup instead of Test_Label_Printer, or from a script:`);
      console.log(`   printLabel({printer: '${queues[0].name}', text: 'Hello', wMm: 50.8, hMm: 25.4})`);
      console.log(`   The helper then turns the PNG into a PDF of the label's size and runs lp.`);
    } else if (cupsScheduler(env)) {
      console.log('   The CUPS scheduler has no queue. Add the label printer (lpadmin or the CUPS web');
      console.log('   page); it then shows in the list above and prints like the test printer.');
    } else {
      console.log('   No CUPS scheduler answers here. With CUPS running and a queue added, the queue');
      console.log('   shows in the list above and prints like the test printer.');
    }
  } finally {
    await ctx.close();
  }
  console.log(`\nDone. Remove the scratch folder when finished: rm -r "${home}"`);
}

main().catch((e) => {
  console.error(`\ndemo failed: ${e.message}`);
  process.exit(1);
});
