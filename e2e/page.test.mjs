// The page bridge in both browsers: the sample page (examples/page/), served from 127.0.0.1,
// prints a label through the sample add-on with label-helper.mjs; the same page served from
// another origin (127.0.0.2, which the add-on's manifest does not name) gets no bridge at all,
// and no helper starts for it.
//
//   HELPER=build/helper node --test e2e/page.test.mjs
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';
import {environment, extensionDir, extensionID, helper, launch, root, scratchHome}
    from './browser.mjs';
import {launchFirefox} from './firefox.mjs';
import {openSamplePage, startPageServer} from './page.mjs';

const exe = path.resolve(root, process.env.HELPER || 'build/helper');
const LOG = '.local/state/LabelHelper/helper.log';

function labels(dir) {
  return fs.existsSync(dir) ? fs.readdirSync(dir).sort() : [];
}

// Both browsers, each started on a scratch home with the helper registered for the sample add-on.
const browsers = {
  Chromium: {
    // The sample add-on's Chromium ID is not built in: the manifest names it, and
    // LABEL_HELPER_DEV lets it in.
    async start(home, env) {
      helper(exe, ['install', '--browser', 'chrome', '--extension-id', extensionID()], env);
      const {ctx} = await launch(home, env);
      return {browser: ctx, close: () => ctx.close()};
    },
    env: {LABEL_HELPER_DEV: '1'},
  },
  Firefox: {
    async start(home, env) {
      fs.mkdirSync(path.join(home, '.mozilla'), {recursive: true});
      helper(exe, ['install', '--browser', 'firefox'], env);
      const browser = await launchFirefox(home, env, extensionDir);
      return {browser, close: () => browser.close()};
    },
    env: {},
  },
};

for (const [name, how] of Object.entries(browsers)) {
  describe(`a web page prints through the bridge in ${name}`, {timeout: 240000}, () => {
    let home, labelDir, env, server, running;

    before(async () => {
      assert.ok(fs.existsSync(exe), `no helper at ${exe}: build it first (make)`);
      home = scratchHome();
      labelDir = path.join(home, 'labels');
      env = environment(home, {LABEL_HELPER_TEST_DIR: labelDir, ...how.env});
      server = await startPageServer();
      running = await how.start(home, env);
    });

    after(async () => {
      await running?.close();
      server?.close();
      if (home) fs.rmSync(home, {recursive: true, force: true});
    });

    test('a page of another origin gets nothing', async () => {
      const page = await openSamplePage(running.browser, server.otherOrigin);
      try {
        assert.equal(await page.$eval('#status', (e) => e.textContent),
                     'the label printing add-on does not serve this page');
        // Nothing answers on the channel either, whatever the page posts.
        const answered = await page.evaluate(() => new Promise((resolve) => {
          window.addEventListener('message', (e) => {
            if (e.data?.from === 'bridge') resolve(true);
          });
          window.postMessage({channel: 'brivel-label-helper', from: 'page', tag: 1,
                              message: {cmd: 'ping'}}, location.origin);
          setTimeout(() => resolve(false), 1500);
        }));
        assert.equal(answered, false);
        assert.ok(!fs.existsSync(path.join(home, LOG)), 'no helper started');
      } finally {
        await page.close();
      }
    });

    test('a page of the add-on\'s origin prints a label', async () => {
      const page = await openSamplePage(running.browser, server.origin);
      try {
        assert.equal(await page.$eval('#status', (e) => e.textContent), 'ready');
        const before = labels(labelDir);
        const printed = await page.evaluate(() => window.printLabel({key: 'page-1'}));
        assert.match(printed.sent.jobId, /^test-\d+$/);
        assert.equal(printed.job.state, 'done');
        const added = labels(labelDir).filter((f) => !before.includes(f));
        assert.equal(added.length, 1, `one new file, got ${added}`);
        assert.match(added[0], /-Order_1001-101\.6x152\.4mm\.png$/);
        assert.ok(fs.readFileSync(path.join(labelDir, added[0]))
                      .equals(Buffer.from(printed.data, 'base64')));
        // The page's status line tells what happened.
        assert.equal(await page.$eval('#status', (e) => e.textContent),
                     `job ${printed.sent.jobId}: done`);
      } finally {
        await page.close();
      }
    });

    test('requests sent at once get their own replies; one the helper cannot read fails alone',
         async () => {
      const page = await openSamplePage(running.browser, server.origin);
      try {
        const results = await page.evaluate((printer) => Promise.all([
          {cmd: 'printer_status', printer},
          {cmd: 'ping', copies: 1.5},
          {cmd: 'job_status', printer, jobId: 'test-99'},
          {cmd: 'media', printer: ''},
          {cmd: 'media', printer},
        ].map((m) => window.helper.request(m).then((reply) => ({reply}),
                                                    (e) => ({error: e.message})))),
        'Test_Label_Printer');
        assert.deepEqual(results, [
          {reply: {ok: true,
                   printer: {name: 'Test_Label_Printer', isDefault: false, status: 'idle'}}},
          {error: 'bad request'},
          {reply: {detail: '', ok: true, state: 'done'}},
          {error: 'invalid printer name'},
          {reply: {ok: true, sizes: [{name: 'w288h432', wMm: 101.6, hMm: 152.4},
                                     {name: 'w144h72', wMm: 50.8, hMm: 25.4}]}},
        ]);
      } finally {
        await page.close();
      }
    });
  });
}
