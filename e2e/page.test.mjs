// The page bridge in both browsers: the sample page (examples/page/), served from 127.0.0.1,
// prints a label through the sample add-on with label-helper.mjs once the person allowed its site
// in the add-on's question (consent.html), answered here as a person answers it; until then, and
// after the person revoked it in the popup, the site is refused with the code site_not_allowed.
// Another port of the same host is another site. The same page served from an origin that the
// add-on's manifest does not name (127.0.0.2) gets no bridge at all, and no helper starts for it.
// The allowed page also prints a carrier's PDF label and batches of PNG labels (printPdf and
// printBatch, and the page's two buttons for them) on the test printer, and both onto a paused
// queue of the private CUPS scheduler, whose spool copy of each job's document shows what CUPS
// received.
//
//   HELPER=build/helper node --test e2e/page.test.mjs
//   script/with-cupsd env HELPER=build/helper node --test e2e/page.test.mjs   # with the CUPS cases
//
// SCREENSHOTS=1 also saves the sample page and the question, as Chromium shows them, to docs/.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';
import {addLabelQueue, adminEnv, cupsScheduler, environment, extensionDir, extensionID, helper,
        helpersOf, launch, privateScheduler, root, scratchHome} from './browser.mjs';
import {carrierLabelPdf} from '../examples/page/carrier-label.mjs';
import {launchFirefox} from './firefox.mjs';
import {addonPage, answerConsent, consentPage, openAllowedPage, openSamplePage, startPageServer,
        until, untilReady} from './page.mjs';

const exe = path.resolve(root, process.env.HELPER || 'build/helper');
const LOG = '.local/state/LabelHelper/helper.log';
const screenshots = process.env.SCREENSHOTS === '1';
const HELPER_MISSING = 'the label helper is not installed or it stopped';

function labels(dir) {
  return fs.existsSync(dir) ? fs.readdirSync(dir).sort() : [];
}


// Each page's MediaBox [x0, y0, x1, y1] in points, of the PDF file, as poppler's pdfinfo (which
// script/setup installs) reads it: an independent reader, not the helper's own.
function pdfPages(file) {
  const out = execFileSync('pdfinfo', ['-box', '-f', '1', '-l', '1000', file], {
    encoding: 'utf8', env: {...process.env, LC_ALL: 'C'}, timeout: 10000,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const count = Number(out.match(/^Pages:\s+(\d+)$/m)?.[1]);
  const boxes = [...out.matchAll(/^Page\s+\d+ MediaBox:((?:\s+-?[\d.]+){4})$/gm)]
      .map((m) => m[1].trim().split(/\s+/).map(Number));
  assert.equal(boxes.length, count, `a MediaBox for each of the ${count} pages:\n${out}`);
  return boxes;
}

// What a page's request gives: {reply} or {error, code, and whatever else the Error carries}.
function ask(page, message) {
  return page.evaluate((m) => window.helper.request(m).then(
      (reply) => ({reply}),
      (e) => ({error: e.message, code: e.code,
               ...(e.helperRestarted ? {helperRestarted: true} : {}),
               ...(typeof e.detail === 'string' ? {detail: e.detail} : {})})), message);
}

const status = (page) => page.$eval('#status',
                                    (e) => ({text: e.textContent, code: e.dataset.code}));

// Both browsers, each started on a scratch home with the helper registered for the sample add-on.
// The popup is the add-on's own page: Chromium opens it by its address; Firefox refuses to take a
// driven tab there, so the add-on's question, while it is open, opens it in a window of its own.
const browsers = {
  Chromium: {
    async start(home, env) {
      helper(exe, ['install', '--browser', 'chrome', '--extension-id', extensionID()], env);
      const {ctx} = await launch(home, env);
      return {browser: ctx, close: () => ctx.close()};
    },
    install: ['install', '--browser', 'chrome', '--extension-id', extensionID()],
    async popup(browser) {
      const page = await browser.newPage();
      await page.goto(`chrome-extension://${extensionID()}/popup.html`);
      return page;
    },
    // The sample add-on's Chromium ID is not built in: the manifest names it, and
    // LABEL_HELPER_DEV lets it in.
    env: {LABEL_HELPER_DEV: '1'},
  },
  Firefox: {
    async start(home, env) {
      fs.mkdirSync(path.join(home, '.mozilla'), {recursive: true});
      helper(exe, ['install', '--browser', 'firefox'], env);
      const browser = await launchFirefox(home, env, extensionDir);
      return {browser, close: () => browser.close()};
    },
    install: ['install', '--browser', 'firefox'],
    async popup(browser, question) {
      await question.evaluate(() => browser.windows.create({url: 'popup.html', type: 'popup'}));
      return addonPage(browser, (url) => url.endsWith('/popup.html'));
    },
    env: {},
  },
};

for (const [name, how] of Object.entries(browsers)) {
  describe(`a web page prints through the bridge in ${name}`, {timeout: 300000}, () => {
    let home, labelDir, env, server, running, popup;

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

    // The sites as the popup lists them.
    const sites = () => popup.$$eval('#sites li', (items) => items.map((li) => li.textContent));

    test('a page of another origin gets nothing', async () => {
      const page = await openSamplePage(running.browser, server.otherOrigin);
      try {
        assert.deepEqual(await status(page),
                         {text: 'the label printing add-on does not serve this page',
                          code: 'no_addon'});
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

    test('a site is served only once the person allowed it in the add-on\'s question', async () => {
      const origin = server.origin;
      const refused = {text: `${origin} is not allowed to print labels`, code: 'site_not_allowed'};
      // Denied: the page's requests are refused, and no helper starts.
      const page = await openSamplePage(running.browser, origin, {ready: false});
      try {
        const question = await consentPage(running.browser, origin);
        assert.equal(await question.$eval('h3', (e) => e.textContent),
                     `Allow ${origin} to print labels?`);
        if (screenshots && name === 'Chromium') {
          await question.setViewportSize({width: 420, height: 200});
          await question.screenshot({path: path.join(root, 'docs', 'consent.png')});
        }
        assert.ok(!fs.existsSync(path.join(home, LOG)), 'no helper started for the page');
        // The popup starts a helper of its own.
        popup = await how.popup(running.browser, question);
        await answerConsent(running.browser, origin, 'deny');
        await untilReady(page);
        assert.deepEqual(await status(page), refused);
        // Denied is remembered: asked again, the page is refused at once.
        assert.deepEqual(await ask(page, {cmd: 'ping'}), {error: refused.text, code: refused.code});
      } finally {
        await page.close();
      }
      // The popup lists the site as denied; forgotten there, the site is asked again.
      await until(popup, (o) => !!document.querySelector(`#sites li[data-origin="${o}"]`), origin);
      assert.deepEqual(await sites(), [`${origin}: deniedForget`]);
      await popup.click(`#sites li[data-origin="${origin}"] button`);
      await until(popup, () => !document.querySelector('#sites li[data-origin]'));

      const allowed = await openAllowedPage(running.browser, origin);
      try {
        assert.deepEqual(await status(allowed), {text: 'ready', code: ''});
        await until(popup, (o) => !!document.querySelector(`#sites li[data-origin="${o}"]`),
                    origin);
        assert.deepEqual(await sites(), [`${origin}: allowedRevoke`]);
      } finally {
        await allowed.close();
      }
    });

    test('a page of the allowed site prints a label', async () => {
      const page = await openSamplePage(running.browser, server.origin);
      try {
        assert.deepEqual(await status(page), {text: 'ready', code: ''});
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
        if (screenshots && name === 'Chromium') {
          await page.setViewportSize({width: 900, height: 560});
          await page.screenshot({path: path.join(root, 'docs', 'sample-page.png')});
        }
      } finally {
        await page.close();
      }
    });

    test('printPdf sends the very PDF; printBatch of 50 makes one job of 50 pages, once for a key;'
         + ' a page that is no PNG is named', async () => {
      const page = await openSamplePage(running.browser, server.origin);
      const printer = 'Test_Label_Printer';
      try {
        // A two-parcel shipment, handed to printPdf as bytes.
        const pdf = Buffer.from(carrierLabelPdf({
          parcels: [{number: '00340012345678901234'}, {number: '00340012345678901241'}],
          date: '2024-05-06',
        }));
        let before = labels(labelDir);
        const sentPdf = await page.evaluate(async ({printer, pdf}) => {
          const data = Uint8Array.from(atob(pdf), (c) => c.charCodeAt(0));
          return window.helper.printPdf({printer, data, title: 'carrier'});
        }, {printer, pdf: pdf.toString('base64')});
        assert.match(sentPdf.jobId, /^test-\d+$/);
        assert.equal(sentPdf.pages, 2);
        assert.match(sentPdf.key, /^[0-9a-f-]{36}$/, 'a key made for the request');
        let added = labels(labelDir).filter((f) => !before.includes(f));
        assert.equal(added.length, 1, `one new file, got ${added}`);
        assert.match(added[0], new RegExp(`^\\d{6}-0*${sentPdf.jobId.slice(5)}-carrier-` +
                                          '101\\.6x152\\.4mm\\.pdf$'));
        assert.ok(fs.readFileSync(path.join(labelDir, added[0])).equals(pdf), 'the PDF as sent');

        // 50 labels of 50.8 × 25.4 mm drawn in the page, each with its number.
        const pages = await page.evaluate((count) => {
          const canvas = Object.assign(document.createElement('canvas'), {width: 406, height: 203});
          const g = canvas.getContext('2d');
          g.font = 'bold 80px sans-serif';
          return Array.from({length: count}, (_, i) => {
            g.fillStyle = '#fff';
            g.fillRect(0, 0, canvas.width, canvas.height);
            g.fillStyle = '#000';
            g.fillText(String(i + 1), 40, 140);
            return canvas.toDataURL('image/png').split(',')[1];
          });
        }, 50);
        const batch = (args) => page.evaluate(
            (a) => window.helper.printBatch(a).then(
                (reply) => ({reply}), (e) => ({error: e.message, code: e.code})),
            {printer, wMm: 50.8, hMm: 25.4, ...args});
        const key = `batch-${name}-${process.pid}`;
        before = labels(labelDir);
        const first = await batch({pages, title: 'batch', key});
        assert.equal(first.reply?.pages, 50, JSON.stringify(first));
        assert.equal(first.reply.key, key);
        assert.equal(first.reply.duplicate, undefined);
        added = labels(labelDir).filter((f) => !before.includes(f));
        const job = first.reply.jobId.match(/^test-(\d+)$/)?.[1];
        assert.ok(job, first.reply.jobId);
        assert.equal(added.length, 50, `50 new files, got ${added.length}`);
        // Each page by its number (the names begin with the time, which may pass a second).
        for (let i = 1; i <= 50; i++) {
          const pattern = new RegExp(`^\\d{6}-0*${job}-batch-p${String(i).padStart(3, '0')}-` +
                                     '50\\.8x25\\.4mm\\.png$');
          const mine = added.filter((f) => pattern.test(f));
          assert.equal(mine.length, 1, `page ${i}: ${mine}`);
          assert.ok(fs.readFileSync(path.join(labelDir, mine[0]))
                        .equals(Buffer.from(pages[i - 1], 'base64')), `page ${i} as sent`);
        }

        // The same key again: the first job's ID from the helper's memory (which keeps no
        // pages), and nothing saved.
        before = labels(labelDir);
        const again = await batch({pages, title: 'batch', key});
        assert.deepEqual(again,
                         {reply: {duplicate: true, jobId: first.reply.jobId, ok: true, key}});
        // A batch whose 3rd page is not Base64 is refused by that page's number; nothing is saved.
        // (The test printer saves the pages as they came, without decoding them.)
        const bad = [...pages.slice(0, 5)];
        bad[2] = 'this is not base64!';
        const refused = await batch({pages: bad, title: 'bad'});
        assert.deepEqual(refused, {error: 'page 3: missing or invalid data', code: 'bad_request'});
        assert.deepEqual(labels(labelDir).filter((f) => !before.includes(f)), []);
      } finally {
        await page.close();
      }
    });

    test('the sample page\'s buttons print the carrier PDF and 50 labels', async () => {
      const page = await openSamplePage(running.browser, server.origin);
      // Waits until the status line tells how the job ended, or why it failed.
      const ended = async () => {
        await until(page, () => /^(job \S+: \w+, \d+ pages?|print: .*)$/s
            .test(document.getElementById('status').textContent))
            .catch(async (e) => assert.fail(`${e.message}: ${JSON.stringify(await status(page))}`));
        return status(page);
      };
      try {
        // The first size of the test printer: 4 × 6 in, the carrier label's own.
        let before = labels(labelDir);
        await page.click('#print-pdf');
        const pdf = await ended();
        assert.match(pdf.text, /^job test-\d+: done, 1 page$/, JSON.stringify(pdf));
        let added = labels(labelDir).filter((f) => !before.includes(f));
        assert.equal(added.length, 1, `${added}`);
        assert.match(added[0], /-carrier_label-101\.6x152\.4mm\.pdf$/);
        assert.equal(fs.readFileSync(path.join(labelDir, added[0]), 'latin1').slice(0, 8),
                     '%PDF-1.4');

        before = labels(labelDir);
        await page.evaluate(() => {
          document.getElementById('status').textContent = '';
        });
        await page.click('#print-batch');
        const batch = await ended();
        assert.match(batch.text, /^job test-\d+: done, 50 pages$/, JSON.stringify(batch));
        added = labels(labelDir).filter((f) => !before.includes(f));
        assert.equal(added.length, 50);
        assert.ok(added.every((f) => /-Order_1001-p0\d\d-101\.6x152\.4mm\.png$/.test(f)),
                  `${added}`);
      } finally {
        await page.close();
      }
    });

    test('another port of the same host is another site, asked anew', async () => {
      const other = server.samePlaceOtherPort;
      assert.equal(new URL(other).hostname, new URL(server.origin).hostname);
      const page = await openSamplePage(running.browser, other, {ready: false});
      try {
        // Closed unanswered: refused, not remembered, and not asked again while the page stays.
        await answerConsent(running.browser, other, 'close');
        await untilReady(page);
        const refused = `${other} is not allowed to print labels`;
        assert.deepEqual(await status(page), {text: refused, code: 'site_not_allowed'});
        assert.deepEqual(await ask(page, {cmd: 'ping'}),
                         {error: refused, code: 'site_not_allowed'});
        assert.deepEqual(await sites(), [`${server.origin}: allowedRevoke`]);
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
        ].map((m) => window.helper.request(m).then(
            (reply) => ({reply}),
            (e) => ({error: e.message, code: e.code})))),
        'Test_Label_Printer');
        // The helper's code of each failure reaches the page.
        assert.deepEqual(results, [
          {reply: {ok: true,
                   printer: {name: 'Test_Label_Printer', isDefault: false, status: 'idle'}}},
          {error: 'bad request', code: 'bad_request'},
          {reply: {detail: '', ok: true, state: 'done'}},
          {error: 'invalid printer name', code: 'bad_request'},
          {reply: {ok: true, sizes: [{name: 'w288h432', wMm: 101.6, hMm: 152.4},
                                     {name: 'w144h72', wMm: 50.8, hMm: 25.4}]}},
        ]);
        // The page module's own methods.
        const own = await page.evaluate(async (printer) => {
          const h = window.helper;
          return {status: await h.printerStatus(printer), all: await h.cancelAll(printer)};
        }, 'Test_Label_Printer');
        assert.deepEqual(own, {
          status: {ok: true, printer: {name: 'Test_Label_Printer', isDefault: false,
                                       status: 'idle'}},
          all: {cancelled: 0, ok: true},
        });
      } finally {
        await page.close();
      }
    });

    test('a helper started anew is named on the first reply it gives', async () => {
      const before = helpersOf(exe, home);
      const page = await openSamplePage(running.browser, server.origin);
      try {
        const mine = helpersOf(exe, home).filter((pid) => !before.includes(pid));
        assert.equal(mine.length, 1, `one helper for the page: ${mine}`);
        const first = await ask(page, {cmd: 'ping'});
        assert.equal(first.reply?.ok, true, JSON.stringify(first));
        assert.equal(first.reply.helperRestarted, undefined);
        process.kill(mine[0], 'SIGKILL');
        // Until the browser has seen it end, a request goes to the dead helper and fails; the
        // first one answered comes from a new helper and says so, the next one no more.
        let answer;
        for (let i = 0; i < 5; i++) {
          answer = await ask(page, {cmd: 'ping'});
          if (answer.reply) break;
          assert.equal(answer.code, 'helper_missing', JSON.stringify(answer));
          assert.equal(answer.error, HELPER_MISSING);
        }
        assert.equal(answer.reply?.helperRestarted, true, JSON.stringify(answer));
        assert.equal((await ask(page, {cmd: 'ping'})).reply.helperRestarted, undefined);
      } finally {
        await page.close();
      }
    });

    test('a helper that is not installed: one code and one message in every browser', async () => {
      const page = await openSamplePage(running.browser, server.origin);
      try {
        assert.equal((await ask(page, {cmd: 'ping'})).reply?.ok, true);
        helper(exe, ['uninstall'], env);
        for (const pid of helpersOf(exe, home)) process.kill(pid, 'SIGKILL');
        // A request may still go to the killed helper first; the same code and words for that.
        // The browser's own words (detail, for a log) differ: Chromium's and Firefox's.
        const notFound =
            /^(Specified native messaging host not found\.|No such native application)/;
        let answer;
        for (let i = 0; i < 5 && !notFound.test(answer?.detail); i++) {
          answer = await ask(page, {cmd: 'ping'});
          assert.equal(answer.code, 'helper_missing', JSON.stringify(answer));
          assert.equal(answer.error, HELPER_MISSING);
        }
        assert.match(answer.detail, notFound);
      } finally {
        helper(exe, how.install, env);
        await page.close();
      }
    });

    test('a job held by a paused queue: waitForJob runs out with timed_out; the page cancels it',
         async (t) => {
      if (!privateScheduler(env) || !cupsScheduler(env)) {
        t.skip('no private CUPS scheduler (script/run-tests starts one)');
        return;
      }
      const queue = `e2e_page_${name}_${process.pid}`;
      try {
        execFileSync('lpadmin', ['-p', queue, '-E', '-v', 'file:///dev/null', '-P',
                                 path.join(root, 'testdata/label.ppd')],
                     {env: adminEnv(env), stdio: 'pipe'});
        // Paused: jobs wait in the queue.
        execFileSync('cupsdisable', [queue], {env: adminEnv(env), stdio: 'pipe'});
      } catch (e) {
        t.skip(`cannot add a paused queue here (${String(e.stderr || e.message).trim()})`);
        return;
      }
      const page = await openSamplePage(running.browser, server.origin);
      try {
        const result = await page.evaluate(async (printer) => {
          const h = window.helper;
          const outcome = (p) => p.then((reply) => ({reply}),
                                        (e) => ({error: e.message, code: e.code}));
          const canvas = Object.assign(document.createElement('canvas'), {width: 458, height: 254});
          canvas.getContext('2d').fillRect(10, 10, 100, 100);
          const data = canvas.toDataURL('image/png').split(',')[1];
          const sent = await h.print({printer, data, wMm: 57.2, hMm: 31.8, title: 'held'});
          const waited = await outcome(h.waitForJob(printer, sent.jobId,
                                                    {timeoutMs: 1000, everyMs: 200}));
          const one = await outcome(h.cancelJob(printer, sent.jobId));
          const all = await outcome(h.cancelAll(printer));
          const after = await h.waitForJob(printer, sent.jobId);
          return {jobId: sent.jobId, waited, one, all, after};
        }, queue);
        assert.deepEqual(result.waited, {error: `job ${result.jobId} still pending after 1 s`,
                                         code: 'timed_out'});
        // cancel_job cancels the job, and cancel_all finds nothing left.
        assert.deepEqual(result.one, {reply: {cancelled: true, ok: true}});
        assert.deepEqual(result.all, {reply: {cancelled: 0, ok: true}});
        assert.equal(result.after.state, 'cancelled', JSON.stringify(result.after));
      } finally {
        await page.close();
        execFileSync('lpadmin', ['-x', queue], {env: adminEnv(env), stdio: 'ignore'});
      }
    });

    test('printPdf and printBatch onto a paused CUPS queue: the scheduler receives the very PDF,'
         + ' and the batch as one PDF of 5 pages of 4 × 6 in', async (t) => {
      const scheduler = privateScheduler(env);
      if (!scheduler || !cupsScheduler(env)) {
        t.skip('no private CUPS scheduler (script/run-tests starts one)');
        return;
      }
      const queue = `e2e_spool_${name}_${process.pid}`;
      if (!addLabelQueue(t, env, queue)) return;
      const page = await openSamplePage(running.browser, server.origin);
      try {
        // Paused: the jobs wait in the queue with their documents in the scheduler's spool.
        execFileSync('cupsdisable', [queue], {env: adminEnv(env), stdio: 'pipe'});
        const pdf = Buffer.from(carrierLabelPdf({
          parcels: [{number: '00340012345678901234'}, {number: '00340012345678901241'}],
          date: '2024-05-06',
        }));
        const sent = await page.evaluate(async ({printer, pdf}) => {
          const h = window.helper;
          const outcome = (p) => p.then((reply) => ({reply}),
                                        (e) => ({error: e.message, code: e.code}));
          const data = Uint8Array.from(atob(pdf), (c) => c.charCodeAt(0));
          const carrier = await outcome(h.printPdf({printer, data, title: 'carrier'}));
          // 5 labels of 4 × 6 in at 203 dpi, each with its number.
          const canvas = Object.assign(document.createElement('canvas'),
                                       {width: 812, height: 1218});
          const g = canvas.getContext('2d');
          g.font = 'bold 300px sans-serif';
          const pages = Array.from({length: 5}, (_, i) => {
            g.fillStyle = '#fff';
            g.fillRect(0, 0, canvas.width, canvas.height);
            g.fillStyle = '#000';
            g.fillText(String(i + 1), 300, 700);
            return canvas.toDataURL('image/png').split(',')[1];
          });
          const batch = await outcome(h.printBatch({printer, pages, wMm: 101.6, hMm: 152.4,
                                                    title: 'batch'}));
          return {carrier, batch};
        }, {printer: queue, pdf: pdf.toString('base64')});
        assert.equal(sent.carrier.reply?.pages, 2, JSON.stringify(sent.carrier));
        assert.equal(sent.batch.reply?.pages, 5, JSON.stringify(sent.batch));

        // What the scheduler received, job by job: its spool copy of each job's document.
        const spooled = (jobId) => {
          const number = jobId.match(new RegExp(`^${queue}-(\\d+)$`))?.[1];
          assert.ok(number, `a job ID of ${queue}: ${jobId}`);
          const base = path.join(scheduler, 'spool', `d${number.padStart(5, '0')}`);
          assert.ok(!fs.existsSync(`${base}-002`), `${jobId}: one document`);
          return `${base}-001`;
        };
        const carrierFile = spooled(sent.carrier.reply.jobId);
        assert.ok(fs.readFileSync(carrierFile).equals(pdf), 'the carrier PDF as sent');
        assert.deepEqual(pdfPages(carrierFile), Array(2).fill([0, 0, 288, 432]));
        const batchFile = spooled(sent.batch.reply.jobId);
        assert.equal(fs.readFileSync(batchFile, 'latin1').slice(0, 5), '%PDF-');
        assert.deepEqual(pdfPages(batchFile), Array(5).fill([0, 0, 288, 432]));

        // Both jobs are still held; the page cancels them.
        const all = await page.evaluate((printer) => window.helper.cancelAll(printer), queue);
        assert.deepEqual(all, {cancelled: 2, ok: true});
      } finally {
        await page.close();
        execFileSync('lpadmin', ['-x', queue], {env: adminEnv(env), stdio: 'ignore'});
      }
    });

    test('a site revoked in the popup is refused again', async () => {
      const page = await openSamplePage(running.browser, server.origin);
      try {
        assert.equal((await ask(page, {cmd: 'ping'})).reply?.ok, true);
        await popup.click(`#sites li[data-origin="${server.origin}"] button`);
        await until(popup,
                    (o) => document.querySelector(`#sites li[data-origin="${o}"]`)?.className ===
                           'denied',
                    server.origin);
        assert.deepEqual(await sites(), [`${server.origin}: deniedForget`]);
        assert.deepEqual(await ask(page, {cmd: 'ping'}),
                         {error: `${server.origin} is not allowed to print labels`,
                          code: 'site_not_allowed'});
      } finally {
        await page.close();
      }
    });
  });
}
