// The sample add-on in Debian's firefox-esr, headless, driven over WebDriver BiDi: the helper
// registered by `helper install --browser firefox` in a scratch home, the add-on loaded as a
// temporary one under its own ID (label-helper@brivel.com, which the host admits without
// LABEL_HELPER_DEV), and every request made from the sample page through the page bridge, as a
// web app makes it (Firefox refuses to navigate a driven tab to the add-on's own pages), once the
// page's site is allowed in the add-on's question, as a person allows it.
//
//   HELPER=build/helper node --test e2e/firefox.test.mjs
//
// With HELPER_MANIFEST=system the helper is an installed package's (script/e2e-package): Firefox
// finds it through the package's manifest in /usr/lib/mozilla, which admits the sample add-on's
// ID as it stands, and no per-user manifest is written.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';
import {addLabelQueue, adminEnv, cupsScheduler, environment, extensionDir, helper, privateScheduler,
        root, scratchHome} from './browser.mjs';
import {addonID, launchFirefox} from './firefox.mjs';
import {openAllowedPage, startPageServer} from './page.mjs';
// The version as CMakeLists.txt's project() gives it, the one place it is written.
const VERSION = fs.readFileSync(path.join(root, 'CMakeLists.txt'), 'utf8')
    .match(/^project\(\S+ VERSION (\S+)/m)[1];

const exe = path.resolve(root, process.env.HELPER || 'build/helper');
const TEST_PRINTER = 'Test_Label_Printer';
const ADDON = 'label-helper@brivel.com';
const MANIFEST = '.mozilla/native-messaging-hosts/com.brivel.helper.json';
const systemWide = process.env.HELPER_MANIFEST === 'system';
const FIREFOX_SYSTEM_MANIFEST = '/usr/lib/mozilla/native-messaging-hosts/com.brivel.helper.json';

function labels(dir) {
  return fs.existsSync(dir) ? fs.readdirSync(dir).sort() : [];
}

const HELPER_MISSING = 'the label helper is not installed or it stopped';

// What the page's request gives: {reply} or {error: message, code, detail?}.
function ask(page, message) {
  return page.evaluate((m) => window.helper.request(m).then(
      (reply) => ({reply}),
      (e) => ({error: e.message, code: e.code, ...(e.detail ? {detail: e.detail} : {})})), message);
}

describe('the sample add-on talks to the helper in Firefox', {timeout: 240000}, () => {
  let home, labelDir, env, installed, server, browser, page;

  before(async () => {
    assert.ok(fs.existsSync(exe), `no helper at ${exe}: build it first (make)`);
    assert.equal(addonID(extensionDir), ADDON);
    home = scratchHome();
    labelDir = path.join(home, 'labels');
    env = environment(home, {LABEL_HELPER_TEST_DIR: labelDir});
    fs.mkdirSync(path.join(home, '.mozilla'));
    if (!systemWide) installed = helper(exe, ['install', '--browser', 'all'], env);
    server = await startPageServer();
    browser = await launchFirefox(home, env, extensionDir);
    page = await openAllowedPage(browser, server.origin);
  });

  after(async () => {
    await browser?.close();
    server?.close();
    if (home) fs.rmSync(home, {recursive: true, force: true});
  });

  test('helper install --browser all writes Firefox\'s own manifest when ~/.mozilla exists',
       {skip: systemWide && 'the package registers the helper'}, () => {
    const real = fs.realpathSync(exe);
    const manifest = path.join(home, MANIFEST);
    assert.equal(installed, `Installed. Firefox will start ${real}\nManifest: ${manifest}\n` +
                            `Allowed add-ons: ${ADDON}\n`);
    assert.deepEqual(JSON.parse(fs.readFileSync(manifest, 'utf8')),
                     {name: 'com.brivel.helper', description: 'Brivel print helper', path: real,
                      type: 'stdio', allowed_extensions: [ADDON]});
  });

  test('the package registers the helper for Firefox with what helper install writes',
       {skip: !systemWide && 'only against the package (HELPER_MANIFEST=system)'}, () => {
    assert.ok(!fs.existsSync(path.join(home, MANIFEST)), 'no per-user manifest');
    const scratch = scratchHome();
    try {
      fs.mkdirSync(path.join(scratch, '.mozilla'));
      helper(exe, ['install', '--browser', 'firefox'], environment(scratch));
      assert.equal(fs.readFileSync(FIREFOX_SYSTEM_MANIFEST, 'utf8'),
                   fs.readFileSync(path.join(scratch, MANIFEST), 'utf8'));
    } finally {
      fs.rmSync(scratch, {recursive: true, force: true});
    }
    assert.equal(JSON.parse(fs.readFileSync(FIREFOX_SYSTEM_MANIFEST, 'utf8')).path, exe);
  });

  test('ping', async () => {
    const {reply} = await ask(page, {cmd: 'ping'});
    assert.deepEqual(reply, {arch: reply.arch, ok: true, os: 'linux', protocol: 1,
                             version: VERSION});
    const log = fs.readFileSync(path.join(home, '.local/state/LabelHelper/helper.log'), 'utf8');
    assert.ok(log.includes(`helper ${VERSION} started`), log);
    assert.doesNotMatch(log, /refusing/);
  });

  test('the printer list has the test printer first, with its media sizes', async () => {
    const {reply: list} = await ask(page, {cmd: 'list_printers'});
    assert.deepEqual(list.printers[0], {name: TEST_PRINTER, isDefault: false, status: 'idle',
                                        detail: `Saves labels to ${labelDir}`});
    const {reply: media} = await ask(page, {cmd: 'media', printer: TEST_PRINTER});
    assert.deepEqual(media.sizes, [{name: 'w288h432', wMm: 101.6, hMm: 152.4},
                                   {name: 'w144h72', wMm: 50.8, hMm: 25.4}]);
  });

  test('a printed label is saved as drawn; its key prints once; the job is done', async () => {
    const before = labels(labelDir);
    const first = await page.evaluate(() => window.printLabel({key: 'order-7'}));
    assert.match(first.sent.jobId, /^test-\d+$/);
    assert.equal(first.sent.duplicate, undefined);
    assert.equal(first.job.state, 'done');
    const added = labels(labelDir).filter((f) => !before.includes(f));
    assert.equal(added.length, 1, `one new file, got ${added}`);
    assert.ok(fs.readFileSync(path.join(labelDir, added[0])).equals(Buffer.from(first.data, 'base64')),
              'the saved file holds the bytes the page sent');

    // The same key again, over the same host process: answered from memory, nothing saved.
    const again = await page.evaluate(() => window.printLabel({key: 'order-7'}));
    assert.equal(again.sent.jobId, first.sent.jobId);
    assert.equal(again.sent.duplicate, true);
    assert.deepEqual(labels(labelDir), [...before, ...added].sort());
  });

  test('a label printed to a queue of the private CUPS scheduler', async (t) => {
    if (!privateScheduler(env)) {
      t.skip('no private CUPS scheduler: TEST_CUPSD_DIR and CUPS_SERVER are unset ' +
             '(script/run-tests starts one)');
      return;
    }
    if (!cupsScheduler(env)) {
      t.skip(`the private CUPS scheduler does not answer (see ${privateScheduler(env)}/log)`);
      return;
    }
    const queue = `e2e_firefox_${process.pid}`;
    if (!addLabelQueue(t, env, queue)) return;
    try {
      const result = await page.evaluate(async (printer) => {
        const h = window.helper;
        const {printers} = await h.listPrinters();
        const {sizes} = await h.media(printer);
        const size = sizes.find((s) => s.name === 'w162h90');
        const canvas = Object.assign(document.createElement('canvas'), {width: 458, height: 254});
        canvas.getContext('2d').fillRect(10, 10, 100, 100);
        const data = canvas.toDataURL('image/png').split(',')[1];
        const sent = await h.print({printer, data, wMm: size.wMm, hMm: size.hMm, title: 'CUPS'});
        const again = await h.print({printer, data, wMm: size.wMm, hMm: size.hMm, key: sent.key});
        const job = await h.waitForJob(printer, sent.jobId);
        return {names: printers.map((p) => p.name), size, sent, again, job};
      }, queue);
      assert.ok(result.names.includes(queue), JSON.stringify(result.names));
      assert.deepEqual(result.size, {name: 'w162h90', wMm: 57.2, hMm: 31.8});
      assert.match(result.sent.jobId, new RegExp(`^${queue}-\\d+$`));
      assert.deepEqual(result.again, {duplicate: true, jobId: result.sent.jobId, key: result.sent.key,
                                      ok: true});
      assert.equal(result.job.state, 'done', JSON.stringify(result.job));
    } finally {
      execFileSync('lpadmin', ['-x', queue], {env: adminEnv(env), stdio: 'ignore'});
    }
  });

  test('an error of the helper rejects with its message and code', async () => {
    const failed = await page.evaluate(() => window.helper.media('').then(
        () => 'resolved', (e) => ({message: e.message, code: e.code, replyCode: e.reply.code})));
    assert.deepEqual(failed, {message: 'invalid printer name', code: 'bad_request',
                              replyCode: 'bad_request'});
  });
});

describe('Firefox and a foreign add-on ID', {timeout: 240000}, () => {
  const FOREIGN = 'someone-else@example.com';
  let home, env, server, browser, page, addonDir;

  before(async () => {
    home = scratchHome();
    env = environment(home);  // no LABEL_HELPER_DEV
    // The sample add-on under another ID.
    addonDir = path.join(home, 'foreign-addon');
    fs.cpSync(extensionDir, addonDir, {recursive: true});
    const manifest = JSON.parse(fs.readFileSync(path.join(addonDir, 'manifest.json'), 'utf8'));
    manifest.browser_specific_settings.gecko.id = FOREIGN;
    fs.writeFileSync(path.join(addonDir, 'manifest.json'), JSON.stringify(manifest));
    if (!systemWide) helper(exe, ['install', '--browser', 'firefox'], env);
    server = await startPageServer();
    browser = await launchFirefox(home, env, addonDir);
    page = await openAllowedPage(browser, server.origin);
  });

  after(async () => {
    await browser?.close();
    server?.close();
    if (home) fs.rmSync(home, {recursive: true, force: true});
  });

  test('a manifest without the ID: Firefox does not start the helper', async () => {
    const {error, code, detail} = await ask(page, {cmd: 'ping'});
    assert.deepEqual([error, code], [HELPER_MISSING, 'helper_missing']);
    assert.match(detail, /^No such native application com\.brivel\.helper/);
    assert.ok(!fs.existsSync(path.join(home, '.local/state/LabelHelper/helper.log')));
  });

  test('a registration in a manifest that others may write: the helper refuses the caller', async () => {
    helper(exe, ['install', '--browser', 'firefox', '--extension-id', FOREIGN], env);
    // Firefox starts the helper from it; the helper does not take it as the user's own.
    fs.chmodSync(path.join(home, MANIFEST), 0o666);
    // Firefox ends the port without an error of its own: the client names the end.
    assert.deepEqual(await ask(page, {cmd: 'ping'}),
                     {error: HELPER_MISSING, code: 'helper_missing', detail: 'the helper stopped'});
    const log = fs.readFileSync(path.join(home, '.local/state/LabelHelper/helper.log'), 'utf8');
    assert.match(log, new RegExp(`refusing caller \\[${path.join(home, MANIFEST).replace(/[.]/g, '\\.')} ${FOREIGN.replace(/[.]/g, '\\.')}\\]`));
    assert.doesNotMatch(log, /started/);
  });

  test('the user registers the ID: the helper serves the add-on', async () => {
    fs.chmodSync(path.join(home, MANIFEST), 0o644);
    const {reply, error} = await ask(page, {cmd: 'ping'});
    assert.equal(error, undefined);
    assert.equal(reply.ok, true);
  });
});
