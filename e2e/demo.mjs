// The demo: a label travels from the sample add-on in a real (headless) Chromium through the
// helper to the test printer's file, and through CUPS to a printer whose device is a file.
// The CUPS scheduler is a private one (script/cupsd) in the scratch home folder, on a loopback
// port of its own; the machine's own print system is never touched. Everything is kept in the
// scratch home so that the label and what the printer received can be opened afterwards.
//
//   node e2e/demo.mjs build/helper
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {adminEnv, cupsScheduler, environment, extensionID, helper, launch, root, scratchHome, startScheduler,
        stopScheduler} from './browser.mjs';

const exe = path.resolve(root, process.argv[2] || 'build/helper');
const id = extensionID();
const QUEUE = 'Demo_Label_Printer';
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

  // The private scheduler, started before the browser so that the helper processes that
  // Chromium starts inherit CUPS_SERVER. Run as root, cupsd runs its filters as the user lp,
  // which must pass through the home folder to reach the scheduler's spool inside it.
  step('A private CUPS scheduler (script/cupsd start) with a queue that prints into a file');
  if (process.getuid?.() === 0) fs.chmodSync(home, 0o711);
  const cupsDir = path.join(home, 'cupsd');
  Object.assign(env, startScheduler(cupsDir));
  const printed = path.join(home, 'printer', `${QUEUE}.pdf`);
  let queue = '';
  if (cupsScheduler(env)) {
    fs.mkdirSync(path.dirname(printed), {recursive: true});
    // The tests' label PPD hands PDF on unchanged ("-"): CUPS then starts no filter, and a file:
    // device would receive nothing. The demo's copy has gziptoany, CUPS's own filter that passes
    // a document through as it is, write the job to the device instead.
    const ppd = path.join(home, 'printer', 'label.ppd');
    fs.writeFileSync(ppd, fs.readFileSync(path.join(root, 'testdata', 'label.ppd'), 'latin1')
        .replace(/^\*cupsFilter: "(\S+) 0 -"$/gm, '*cupsFilter: "$1 0 gziptoany"'), 'latin1');
    execFileSync('lpadmin', ['-p', QUEUE, '-E', '-v', `file://${printed}`, '-P', ppd],
                 {env: adminEnv(env), stdio: ['ignore', 'ignore', 'pipe']});
    queue = QUEUE;
    console.log(`   CUPS_SERVER=${env.CUPS_SERVER} (folder ${cupsDir})`);
    console.log(`   lpadmin -p ${QUEUE} -E -v file://${printed} -P ${ppd}`);
    console.log('   (testdata/label.ppd with each job passed through to the file by gziptoany)');
  } else {
    console.log(`   The private scheduler did not start (is cupsd installed? script/setup installs`);
    console.log(`   it; see ${cupsDir}/log). The label goes to the test printer only.`);
  }
  try {
    await demo(exe, id, home, env, queue, printed);
  } finally {
    stopScheduler(cupsDir);
  }
  console.log(`\nDone. Remove the scratch folder when finished: rm -r "${home}"`);
}

async function demo(exe, id, home, env, queue, printed) {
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

    if (queue) await printThroughCups(worker, queue, printed, env, home, shot);
  } finally {
    await ctx.close();
  }
}

// The same label printed through the add-on into the private scheduler's queue, and what its
// printer received: the PDF, its page size, the media CUPS recorded and the page as a PNG.
async function printThroughCups(worker, queue, printed, env, home, shot) {
  step(`The same label through CUPS: printLabel({printer: '${queue}', ...})`);
  await worker.evaluate(() => { traffic.length = 0; });
  const list = await worker.evaluate(() => listPrinters());
  const sizes = await worker.evaluate((p) => media(p), queue);
  const cups = await worker.evaluate((p) => printLabel(
      {printer: p, text: 'Parcel 42', wMm: 50.8, hMm: 25.4, key: 'order-42-cups'}), queue);
  if (!cups.reply.ok) throw new Error(`print to ${queue}: ${cups.reply.error}`);
  const job = await worker.evaluate(({p, jobId}) => waitForJob(p, jobId),
                                    {p: queue, jobId: cups.reply.jobId});
  for (const {direction, message} of await worker.evaluate(() => traffic)) {
    console.log(`   ${direction === '>' ? '→' : '←'} ${show(message)}`);
  }
  if (!list.printers.some((p) => p.name === queue)) throw new Error(`${queue} is not listed`);
  if (!sizes.ok) throw new Error(`media ${queue}: ${sizes.error}`);
  if (job.state !== 'done') throw new Error(`the job ended ${JSON.stringify(job)}`);

  step('What the printer received');
  const pdf = fs.readFileSync(printed);
  console.log(`   ${printed} (${pdf.length} bytes, ${pdf.subarray(0, 8).toString('latin1').trim()})`);
  const info = execFileSync('pdfinfo', [printed], {encoding: 'utf8'});
  const pts = /^Page size:\s+([\d.]+) x ([\d.]+) pts/m.exec(info);
  const mm = (p) => (Number(p) / 72 * 25.4).toFixed(1);
  if (pts) console.log(`   page size ${mm(pts[1])} × ${mm(pts[2])} mm (${pts[1]} × ${pts[2]} pt)`);
  console.log(`   media CUPS recorded for job ${cups.reply.jobId}: ${jobMedia(cups.reply.jobId, env)}`);
  const png = path.join(home, 'printer', `${queue}.png`);
  execFileSync('pdftoppm', ['-png', '-r', '203', '-singlefile', printed, png.slice(0, -4)]);
  console.log(`   the page rendered at 203 dpi (pdftoppm): ${png}`);
  console.log(`   next to the popup's screenshot:         ${shot}`);
}

// The media attribute the scheduler holds for a job, asked over IPP with ipptool on its port.
function jobMedia(jobId, env) {
  const test = path.join(path.dirname(env.TEST_CUPSD_DIR), 'job-media.test');
  fs.writeFileSync(test, `{
  OPERATION Get-Job-Attributes
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri job-uri $uri
  ATTR name requesting-user-name $user
  ATTR keyword requested-attributes media
  STATUS successful-ok
  DISPLAY media
}
`);
  const port = fs.readFileSync(path.join(env.TEST_CUPSD_DIR, 'port'), 'utf8').trim();
  const number = jobId.slice(jobId.lastIndexOf('-') + 1);
  try {
    const out = execFileSync('ipptool', ['-t', `ipp://127.0.0.1:${port}/jobs/${number}`, test],
                             {env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe']});
    const m = /^\s*media (?:\([^)]*\) )?= (.*)$/m.exec(out) || /^\s*media\s*$\n\s*(\S+)/m.exec(out);
    return m ? m[1].trim() : `(not in ipptool's answer: ${out.trim()})`;
  } catch (e) {
    return `(ipptool failed: ${String(e.stderr || e.message).trim()})`;
  } finally {
    fs.rmSync(test, {force: true});
  }
}

main().catch((e) => {
  console.error(`\ndemo failed: ${e.message}`);
  process.exit(1);
});
