// The whole path in a real browser: Debian's Chromium with the sample add-on, the helper
// registered by `helper install` in a scratch home, requests through chrome.runtime's native
// messaging, and labels that the test printer saves as files (or a queue of the private CUPS
// scheduler that script/run-tests starts prints).
//
//   HELPER=build/helper node --test e2e/helper.test.mjs
//
// SCREENSHOTS=1 also saves the popup, after it printed, as docs/popup.png.
//
// With HELPER_MANIFEST=system the helper is an installed package's (script/e2e-package runs the
// test so, in a mount namespace where the unpacked package lies over the machine's folders):
// Chromium finds it through the package's system-wide manifest, and no per-user manifest is written.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';
import {addLabelQueue, adminEnv, cupsScheduler, environment, extensionID, helper, helpersOf,
        launch, privateScheduler, root, scratchHome} from './browser.mjs';
// The version as CMakeLists.txt's project() gives it, the one place it is written.
const VERSION = fs.readFileSync(path.join(root, 'CMakeLists.txt'), 'utf8')
    .match(/^project\(\S+ VERSION (\S+)/m)[1];

const exe = path.resolve(root, process.env.HELPER || 'build/helper');
const id = extensionID();
const TEST_PRINTER = 'Test_Label_Printer';
const systemWide = process.env.HELPER_MANIFEST === 'system';
const MANIFEST_NAME = 'com.brivel.helper.json';
const CHROMIUM_SYSTEM_MANIFEST = `/etc/chromium/native-messaging-hosts/${MANIFEST_NAME}`;
const screenshots = process.env.SCREENSHOTS === '1';

// The manifest that `helper install ARGS` writes, run in a home of its own.
function manifestWrittenBy(args) {
  const home = scratchHome();
  try {
    helper(exe, ['install', ...args], environment(home));
    return fs.readFileSync(path.join(home, '.config/google-chrome/NativeMessagingHosts', MANIFEST_NAME),
                           'utf8');
  } finally {
    fs.rmSync(home, {recursive: true, force: true});
  }
}

// The package's manifest admits the built-in add-ons only, and the sample add-on's ID is none of
// them: Chromium's system folder gets the manifest that `helper install --extension-id` writes
// for it instead (the folder is the scratch layer of the mount namespace).
function admitSampleSystemWide() {
  fs.rmSync(CHROMIUM_SYSTEM_MANIFEST, {force: true});
  fs.writeFileSync(CHROMIUM_SYSTEM_MANIFEST, manifestWrittenBy(['--extension-id', id]));
}

function labels(dir) {
  return fs.existsSync(dir) ? fs.readdirSync(dir).sort() : [];
}


describe('the sample add-on talks to the helper in Chromium', {timeout: 120000}, () => {
  let home, labelDir, env, installed, ctx, worker;

  before(async () => {
    assert.ok(fs.existsSync(exe), `no helper at ${exe}: build it first (make)`);
    home = scratchHome();
    labelDir = path.join(home, 'labels');
    // The per-user registration admits the sample's own ID; a system-wide manifest is no one's
    // registration, so there the sample needs LABEL_HELPER_DEV.
    env = environment(home, {...(systemWide ? {LABEL_HELPER_DEV: '1'} : {}), LABEL_HELPER_TEST_DIR: labelDir});
    if (!systemWide) installed = helper(exe, ['install', '--extension-id', id], env);
    ({ctx, worker} = await launch(home, env));
  });

  after(async () => {
    await ctx?.close();
    if (home) fs.rmSync(home, {recursive: true, force: true});
  });

  test('helper install writes the manifest where Chromium looks for it',
       {skip: systemWide && 'the package registers the helper'}, () => {
    const out = installed;
    const manifest = path.join(home, '.config/google-chrome/NativeMessagingHosts/com.brivel.helper.json');
    const real = fs.realpathSync(exe);
    assert.equal(out, `Installed. Chrome will start ${real}\nManifest: ${manifest}\n` +
        `Allowed extensions: oklnpbdgaifmhcejkpobnlgafcdmhiej, cegikmoabdfhjlnpacegikmobdfhjlnp, ${id}\n`);
    const m = JSON.parse(fs.readFileSync(manifest, 'utf8'));
    assert.equal(m.path, real);
    assert.equal(m.allowed_origins.at(-1), `chrome-extension://${id}/`);
  });

  test('the package registers the helper system-wide with what helper install writes',
       {skip: !systemWide && 'only against the package (HELPER_MANIFEST=system)'}, async () => {
    const perUser = path.join(home, '.config/google-chrome/NativeMessagingHosts');
    assert.deepEqual(fs.existsSync(perUser) ? fs.readdirSync(perUser) : [], [], 'no per-user manifest');
    const shipped = fs.readFileSync(CHROMIUM_SYSTEM_MANIFEST, 'utf8');
    assert.equal(shipped, manifestWrittenBy([]));
    assert.equal(JSON.parse(shipped).path, exe);
    for (const folder of ['/etc/opt/chrome/native-messaging-hosts', '/etc/opt/edge/native-messaging-hosts']) {
      assert.equal(fs.readFileSync(path.join(folder, MANIFEST_NAME), 'utf8'), shipped, folder);
    }
    assert.equal(helper('/usr/bin/label-helper', ['version'], env), `${VERSION}\n`);

    // Chromium finds the host there and refuses the sample add-on, whose ID is not built in.
    const refused = await worker.evaluate(
        () => ping().then((r) => ({reply: r}), (e) => ({error: e.message})));
    assert.deepEqual(refused, {error: 'Access to the specified native messaging host is forbidden.'});
    admitSampleSystemWide();
  });

  test('ping through sendNativeMessage', async () => {
    const reply = await worker.evaluate(() => ping());
    assert.deepEqual(reply, {arch: reply.arch, id: '', ok: true, os: 'linux', protocol: 1,
                             version: VERSION});
    assert.match(reply.arch, /^(amd64|arm64)$/);
  });

  test('the printer list has the test printer first, with its media sizes', async () => {
    const list = await worker.evaluate(() => listPrinters());
    assert.equal(list.ok, true, list.error);
    assert.deepEqual(list.printers[0],
                     {name: TEST_PRINTER, isDefault: false, status: 'idle',
                      detail: `Saves labels to ${labelDir}`});
    const media = await worker.evaluate((p) => media(p), TEST_PRINTER);
    assert.deepEqual(media.sizes, [{name: 'w288h432', wMm: 101.6, hMm: 152.4},
                                   {name: 'w144h72', wMm: 50.8, hMm: 25.4}]);
  });

  test('a printed label is saved with exactly the PNG drawn; its key prints only once', async () => {
    const before = labels(labelDir);
    const first = await worker.evaluate(() => printLabel(
        {printer: 'Test_Label_Printer', text: 'Parcel 42', wMm: 50.8, hMm: 25.4, key: 'order-42'}));
    assert.equal(first.reply.ok, true, first.reply.error);
    assert.match(first.reply.jobId, /^test-\d+$/);
    assert.equal(first.reply.duplicate, undefined);

    const added = labels(labelDir).filter((f) => !before.includes(f));
    assert.equal(added.length, 1, `one new file, got ${added}`);
    assert.match(added[0], /^\d{6}-\d{3}-Parcel_42-50\.8x25\.4mm\.png$/);
    const png = Buffer.from(first.data, 'base64');
    assert.equal(png.subarray(0, 8).toString('hex'), '89504e470d0a1a0a', 'the add-on drew a PNG');
    assert.ok(fs.readFileSync(path.join(labelDir, added[0])).equals(png),
              'the saved file holds the bytes the add-on sent');

    // The same key again: answered from memory, with the first job's ID, and nothing saved.
    const again = await worker.evaluate((data) => printLabel(
        {printer: 'Test_Label_Printer', data, wMm: 50.8, hMm: 25.4, key: 'order-42'}), first.data);
    assert.deepEqual(again.reply, {duplicate: true, id: again.reply.id, jobId: first.reply.jobId,
                                   ok: true});
    assert.deepEqual(labels(labelDir), [...before, ...added].sort());

    const job = await worker.evaluate((jobId) => waitForJob('Test_Label_Printer', jobId),
                                      first.reply.jobId);
    assert.equal(job.state, 'done');
  });

  test('requests sent at once over one port get their own replies, with the caller\'s id',
       async () => {
    const replies = await worker.evaluate((printer) => Promise.all([
      {cmd: 'printer_status', printer, id: 'order-1'},
      {cmd: 'job_status', printer, jobId: 'test-99', ID: 7},
      {cmd: 'ping', copies: 1.5},
      {cmd: 'media', printer: '', Id: 'b'},
      {cmd: 'Ping'},
    ].map((m) => port().request(m))), TEST_PRINTER);
    const own = replies[4].id;
    assert.match(own, /^\d+$/, 'the add-on\'s own id');
    assert.deepEqual(replies, [
      {id: 'order-1', ok: true, printer: {name: TEST_PRINTER, isDefault: false, status: 'idle'}},
      {detail: '', id: 7, ok: true, state: 'done'},
      {code: 'bad_request', error: 'bad request', ok: false},
      {code: 'bad_request', error: 'invalid printer name', id: 'b', ok: false},
      {code: 'unknown_command', error: 'unknown command "Ping"', id: own, ok: false},
    ]);
  });

  test('a helper that dies fails the request it had; the same port starts another', async () => {
    const before = helpersOf(exe, home);
    await worker.evaluate(async () => {
      globalThis.held = new HelperPort();
      await held.request({cmd: 'ping'});
    });
    const started = helpersOf(exe, home).filter((pid) => !before.includes(pid));
    assert.equal(started.length, 1, `one new helper: ${started}`);
    // Stopped, the helper cannot answer; killed, it ends with the request unanswered.
    process.kill(started[0], 'SIGSTOP');
    try {
      await worker.evaluate(() => {
        globalThis.unanswered = held.request({cmd: 'list_printers'})
            .then((reply) => ({reply}), (e) => ({error: e.message}));
      });
    } finally {
      process.kill(started[0], 'SIGKILL');
    }
    const lost = await worker.evaluate(() => unanswered);
    // Chromium's words, as in the refused caller's test below.
    const ended = ['Native host has exited.',
                   'Error when communicating with the native messaging host.'];
    assert.ok(ended.includes(lost.error), JSON.stringify(lost));

    const again = await worker.evaluate(async () => {
      const reply = await held.request({cmd: 'printer_status', printer: 'Test_Label_Printer'});
      held.close();
      return reply;
    });
    assert.equal(again.ok, true, JSON.stringify(again));
    assert.equal(again.printer.name, TEST_PRINTER);
  });

  test('the popup lists printers, previews a label and prints it', async () => {
    const page = await ctx.newPage();
    try {
      await page.goto(`chrome-extension://${id}/popup.html`);
      const first = page.locator('#printers li').first();
      await first.waitFor();
      assert.equal(await first.getAttribute('data-name'), TEST_PRINTER);
      await first.click();
      await page.locator('#sizes option').nth(1).waitFor({state: 'attached'});
      await page.selectOption('#sizes', {index: 1});
      await page.fill('#text', 'From the popup');
      const before = labels(labelDir);
      await page.click('#print');
      await page.locator('#status', {hasText: /: done$/}).waitFor({timeout: 20000});
      const sent = Buffer.from(await page.evaluate(() => lastSent), 'base64');
      const added = labels(labelDir).filter((f) => !before.includes(f));
      assert.equal(added.length, 1);
      assert.match(added[0], /-From_the_popup-50\.8x25\.4mm\.png$/);
      assert.ok(fs.readFileSync(path.join(labelDir, added[0])).equals(sent),
                'the saved file holds the PNG the page drew');
      if (screenshots) {
        await page.setViewportSize({width: 460, height: 640});
        await page.screenshot({path: path.join(root, 'docs', 'popup.png')});
      }
    } finally {
      await page.close();
    }
  });

  // The popup with its media requests held until the test lets each go (release(printer)), so
  // that the answers come when and in the order the test chooses.
  async function popupHoldingSizes() {
    const page = await ctx.newPage();
    await page.goto(`chrome-extension://${id}/popup.html`);
    await page.locator('#printers li').first().waitFor();
    await page.evaluate(() => {
      const send = helper.request.bind(helper);
      globalThis.held = [];
      helper.request = (m) => (m.cmd !== 'media' ? send(m) : new Promise((resolve, reject) => {
        held.push({printer: m.printer, go: () => send(m).then(resolve, reject)});
      }));
    });
    const release = (printer) => page.evaluate((p) => {
      const i = held.findIndex((h) => h.printer === p);
      held.splice(i, 1)[0].go();
    }, printer);
    const shown = () => page.evaluate(() => ({
      print: $('print').disabled ? 'off' : 'on',
      sizes: [...$('sizes').options].map((o) => o.textContent),
    }));
    return {page, release, shown};
  }

  const TEST_SIZES = ['w288h432 (101.6 × 152.4 mm)', 'w144h72 (50.8 × 25.4 mm)'];

  test('the popup\'s Print waits for the sizes of the printer chosen', async () => {
    const {page, release, shown} = await popupHoldingSizes();
    try {
      const before = labels(labelDir);
      await page.click(`#printers li[data-name="${TEST_PRINTER}"]`);
      assert.deepEqual(await shown(), {print: 'off', sizes: []});
      await release(TEST_PRINTER);
      await page.locator('#status', {hasText: 'ready to print'}).waitFor();
      assert.deepEqual(await shown(), {print: 'on', sizes: TEST_SIZES});
      // Chosen again: the sizes shown until the answer comes are not taken for its own.
      await page.click(`#printers li[data-name="${TEST_PRINTER}"]`);
      assert.deepEqual(await shown(), {print: 'off', sizes: []});
      await page.click('#print', {force: true});
      await release(TEST_PRINTER);
      await page.locator('#status', {hasText: 'ready to print'}).waitFor();
      assert.deepEqual(await shown(), {print: 'on', sizes: TEST_SIZES});
      assert.deepEqual(labels(labelDir), before, 'nothing printed');
    } finally {
      await page.close();
    }
  });

  test('the popup drops the sizes of a printer chosen before the last one', async (t) => {
    if (!privateScheduler(env) || !cupsScheduler(env)) {
      t.skip('no private CUPS scheduler for a second printer (script/run-tests starts one)');
      return;
    }
    const queue = `e2e_popup_${process.pid}`;
    if (!addLabelQueue(t, env, queue)) return;
    const {page, release, shown} = await popupHoldingSizes();
    try {
      await page.locator(`#printers li[data-name="${queue}"]`).waitFor();
      await page.click(`#printers li[data-name="${queue}"]`);
      await page.click(`#printers li[data-name="${TEST_PRINTER}"]`);
      // The last printer's sizes come first; the first printer's, later, change nothing.
      await release(TEST_PRINTER);
      await page.locator('#status', {hasText: `ready to print on ${TEST_PRINTER}`}).waitFor();
      await release(queue);
      await page.evaluate(() => helper.request({cmd: 'ping'}));  // the queue's answer is in
      assert.deepEqual(await shown(), {print: 'on', sizes: TEST_SIZES});
      assert.equal(await page.locator('#printers li.chosen').getAttribute('data-name'),
                   TEST_PRINTER);
      assert.equal(await page.textContent('#status'), `ready to print on ${TEST_PRINTER}`);
      const before = labels(labelDir);
      await page.click('#print');
      await page.locator('#status', {hasText: /: done$/}).waitFor({timeout: 20000});
      const added = labels(labelDir).filter((f) => !before.includes(f));
      assert.equal(added.length, 1);
      assert.match(added[0], /-101\.6x152\.4mm\.png$/);
    } finally {
      await page.close();
      execFileSync('lpadmin', ['-x', queue], {env: adminEnv(env), stdio: 'ignore'});
    }
  });

  test('a label printed to a real CUPS queue', async (t) => {
    if (!privateScheduler(env)) {
      t.skip('no private CUPS scheduler: TEST_CUPSD_DIR and CUPS_SERVER are unset ' +
             '(script/run-tests starts one)');
      return;
    }
    if (!cupsScheduler(env)) {
      t.skip(`the private CUPS scheduler does not answer (see ${privateScheduler(env)}/log)`);
      return;
    }
    // A queue of our own, so that nothing reaches a real printer: the test label printer's PPD
    // and a device that throws the job away.
    const queue = `e2e_labels_${process.pid}`;
    if (!addLabelQueue(t, env, queue)) return;
    try {
      const list = await worker.evaluate(() => listPrinters());
      assert.ok(list.printers.some((p) => p.name === queue), `${queue} in ${JSON.stringify(list)}`);
      const sizes = await worker.evaluate((p) => media(p), queue);
      assert.equal(sizes.ok, true, sizes.error);
      const size = sizes.sizes.find((s) => s.name === 'w162h90');
      assert.deepEqual(size, {name: 'w162h90', wMm: 57.2, hMm: 31.8});
      const printed = await worker.evaluate(
          ({printer, wMm, hMm}) => printLabel({printer, text: 'CUPS label', wMm, hMm}),
          {printer: queue, wMm: size.wMm, hMm: size.hMm});
      assert.equal(printed.reply.ok, true, printed.reply.error);
      assert.match(printed.reply.jobId, new RegExp(`^${queue}-\\d+$`));
      const job = await worker.evaluate(({printer, jobId}) => waitForJob(printer, jobId),
                                        {printer: queue, jobId: printed.reply.jobId});
      assert.equal(job.ok, true, job.error);
      assert.equal(job.state, 'done', JSON.stringify(job));
    } finally {
      execFileSync('lpadmin', ['-x', queue], {env: adminEnv(env), stdio: 'ignore'});
    }
  });
});

describe('a caller that is not allowed is refused', {timeout: 120000}, () => {
  let home, env, ctx, worker;

  before(async () => {
    home = scratchHome();
    env = environment(home);  // no LABEL_HELPER_DEV: the sample add-on's ID is not built in
    if (systemWide) {
      admitSampleSystemWide();
    } else {
      // The registration names the sample, but in a manifest that others may write, which the
      // helper does not take as the user's own.
      helper(exe, ['install', '--extension-id', id], env);
      fs.chmodSync(path.join(home, '.config/google-chrome/NativeMessagingHosts', MANIFEST_NAME), 0o666);
    }
    ({ctx, worker} = await launch(home, env));
  });

  after(async () => {
    await ctx?.close();
    if (home) fs.rmSync(home, {recursive: true, force: true});
  });

  test('the host ends without a reply and the add-on sees the error', async () => {
    // The host lets in the built-in IDs and the user's own registration only; this run's manifest
    // lets Chromium start it for the sample too, so the refusal below is the helper's own check.
    // Chromium names the end in one of two ways, depending on whether the host was already gone
    // when it wrote the request ("Error when communicating ...") or only when it read the reply.
    const ended = ['Native host has exited.', 'Error when communicating with the native messaging host.'];
    const once = await worker.evaluate(() => ping().then((r) => ({reply: r}), (e) => ({error: e.message})));
    assert.ok(ended.includes(once.error), JSON.stringify(once));

    const port = await worker.evaluate(() => listPrinters().then((r) => ({reply: r}),
                                                                 (e) => ({error: e.message})));
    assert.ok(ended.includes(port.error), JSON.stringify(port));

    const log = fs.readFileSync(path.join(home, '.local/state/LabelHelper/helper.log'), 'utf8');
    assert.match(log, new RegExp(`refusing caller \\[chrome-extension://${id}/\\]`));
    assert.doesNotMatch(log, /started/);
  });
});
