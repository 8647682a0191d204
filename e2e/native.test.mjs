// The sample add-on's client (examples/extension/native.js) and its page bridge (bridge.js with
// examples/page/label-helper.mjs) in Node, on fake ports: the cases that a browser and the real
// helper cannot bring about on demand, because the helper answers one request at a time, in
// order, and a port ends when the browser decides. The scripts are loaded as they are, native.js
// and bridge.js as the browser loads them (plain scripts, here in a context of their own whose
// `chrome` is the fake), label-helper.mjs as the ES module a page imports.
//
//   node --test e2e/native.test.mjs
import {webcrypto} from 'node:crypto';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {describe, test} from 'node:test';
import vm from 'node:vm';

const source = (file) => fs.readFileSync(new URL(`../${file}`, import.meta.url), 'utf8');
const NATIVE = source('examples/extension/native.js');
const BRIDGE = source('examples/extension/bridge.js');

// A port of runtime.connectNative or runtime.connect. The add-on's side posts and listens as on a
// browser's port; the other side (the test, as the host or the background) answers with reply()
// and ends it with end(), which tells the add-on as the browser does (Firefox puts the reason on
// the port, Chromium in runtime.lastError).
function fakePort() {
  const heard = {message: [], disconnect: []};
  const port = {
    sent: [],
    ended: false,
    onMessage: {addListener: (f) => heard.message.push(f)},
    onDisconnect: {addListener: (f) => heard.disconnect.push(f)},
    postMessage(m) {
      if (port.ended) throw new Error('Attempting to use a disconnected port object');
      port.sent.push(structuredClone(m));
    },
    disconnect() {
      port.ended = true;
    },
    reply(m) {
      for (const f of heard.message) f(structuredClone(m));
    },
    end(error) {
      port.ended = true;
      if (error) port.error = {message: error};
      for (const f of heard.disconnect) f(port);
    },
  };
  return port;
}

// A fresh native.js with a fake browser: HelperPort, and every port it opened.
function loadNative() {
  const ports = [];
  const runtime = {
    connectNative: (name) => {
      assert.equal(name, 'com.brivel.helper');
      ports.push(fakePort());
      return ports.at(-1);
    },
  };
  const warned = [];
  // The browser's crypto: Node 18 (Debian 12's) has it only as webcrypto, not as a global.
  const context = vm.createContext({chrome: {runtime}, console: {warn: (...a) => warned.push(a)},
                                   crypto: webcrypto});
  vm.runInContext(NATIVE, context, {filename: 'native.js'});
  return {HelperPort: vm.runInContext('HelperPort', context), ports, runtime, warned};
}

// A promise's outcome so far, for asserting that a request still waits.
function track(promise) {
  const t = {state: 'waiting'};
  promise.then((value) => Object.assign(t, {state: 'answered', value: plain(value)}),
               (e) => Object.assign(t, {state: 'failed', error: e.message, code: e.code,
                                        helperRestarted: e.helperRestarted}));
  return t;
}

// Objects made in the scripts' context have that context's prototypes; compare their data.
const plain = (value) => JSON.parse(JSON.stringify(value));

// Lets every queued task and promise job run.
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('native.js matches the host\'s replies to its requests by id', () => {
  test('replies in another order than the requests answer their own requests', async () => {
    const {HelperPort, ports} = loadNative();
    const helper = new HelperPort();
    const asked = ['Zebra', 'Brother_QL', 'Nope'].map(
        (printer) => track(helper.request({cmd: 'printer_status', printer})));
    const [port] = ports;
    assert.deepEqual(port.sent.map((m) => m.id), ['1', '2', '3']);
    for (const i of [2, 0, 1]) {
      const {id, printer} = port.sent[i];
      port.reply({id, ok: true, printer: {name: printer}});
    }
    await settle();
    assert.deepEqual(asked.map((t) => t.value.printer.name), ['Zebra', 'Brother_QL', 'Nope']);
    assert.deepEqual(asked.map((t) => t.value.id), ['1', '2', '3']);
  });

  test('a message that answers no request is passed over', async () => {
    const strays = [
      {id: '99', ok: true},                     // an id never sent
      {id: '1', ok: true, duplicate: true},     // the id of a request already answered
      {id: '', ok: true, event: 'pushed'},      // a message of the host's own
    ];
    for (const stray of strays) {
      const {HelperPort, ports, warned} = loadNative();
      const helper = new HelperPort();
      const first = track(helper.request({cmd: 'ping'}));
      ports[0].reply({id: '1', ok: true});
      const second = track(helper.request({cmd: 'ping'}));
      ports[0].reply(stray);
      await settle();
      assert.equal(second.state, 'waiting', JSON.stringify(stray));
      ports[0].reply({id: '2', ok: true, version: 'second'});
      await settle();
      assert.deepEqual(first.value, {id: '1', ok: true});
      assert.deepEqual(second.value, {id: '2', ok: true, version: 'second'}, JSON.stringify(stray));
      assert.equal(warned.length, 1, 'the stray is logged');
    }
  });

  test('a reply without an id answers the oldest request waiting on its port', async () => {
    // The host answers a request it cannot read, or whose reply is over 1 MiB, without an id.
    for (const error of ['bad request', 'response too large']) {
      const {HelperPort, ports} = loadNative();
      const helper = new HelperPort();
      const unread = track(helper.request({cmd: 'print', printer: 'Zebra', copies: 1.5}));
      const next = track(helper.request({cmd: 'ping'}));
      ports[0].reply({error, ok: false});
      ports[0].reply({id: '2', ok: true});
      await settle();
      assert.deepEqual(unread.value, {error, ok: false});
      assert.deepEqual(next.value, {id: '2', ok: true});
    }
  });

  test('a caller\'s id stays off the wire and comes back in its reply', async () => {
    // The host reads member names in any case and takes the last: any of these on the wire would
    // take the place of the client's id. A caller's id null counts as none.
    const cases = [
      {ask: {cmd: 'ping'}, replyId: '1'},
      {ask: {cmd: 'ping', id: 'order-7'}, replyId: 'order-7'},
      {ask: {id: 7, cmd: 'ping'}, replyId: 7},
      {ask: {cmd: 'ping', ID: 'b'}, replyId: 'b'},
      {ask: {cmd: 'ping', id: 'a', Id: 'b'}, replyId: 'b'},
      {ask: {cmd: 'ping', id: null}, replyId: '1'},
    ];
    for (const {ask, replyId} of cases) {
      const {HelperPort, ports} = loadNative();
      const helper = new HelperPort();
      const asked = track(helper.request(ask));
      assert.deepEqual(ports[0].sent, [{cmd: 'ping', id: '1'}], JSON.stringify(ask));
      ports[0].reply({arch: 'amd64', id: '1', ok: true});
      await settle();
      assert.deepEqual(asked.value, {arch: 'amd64', id: replyId, ok: true}, JSON.stringify(ask));
    }
  });

  test('a port that ends fails only the requests sent on it; the next opens another', async () => {
    // Firefox names the reason on the port, Chromium in runtime.lastError; Firefox ends a refused
    // or vanished host's port without either.
    const ends = [
      {firefox: 'An unexpected error occurred', reason: 'An unexpected error occurred'},
      {chromium: 'Native host has exited.', reason: 'Native host has exited.'},
      {reason: 'the helper stopped'},
    ];
    for (const {firefox, chromium, reason} of ends) {
      const {HelperPort, ports, runtime} = loadNative();
      const traffic = [];
      const helper = new HelperPort((direction, m) => traffic.push(direction + m.id));
      const answered = track(helper.request({cmd: 'ping'}));
      const lost = [track(helper.request({cmd: 'list_printers'})),
                    track(helper.request({cmd: 'media', printer: 'Zebra'}))];
      ports[0].reply({id: '1', ok: true});
      runtime.lastError = chromium && {message: chromium};
      ports[0].end(firefox);
      runtime.lastError = undefined;
      await settle();
      assert.equal(answered.state, 'answered');
      assert.deepEqual(lost.map((t) => t.error), [reason, reason], reason);

      // A new port, a new host; a message that still came on the old one answers nothing there.
      const again = track(helper.request({cmd: 'list_printers'}));
      assert.equal(ports.length, 2);
      assert.deepEqual(ports[1].sent, [{cmd: 'list_printers', id: '4'}]);
      ports[0].reply({id: '4', ok: true, printers: ['old']});
      await settle();
      assert.equal(again.state, 'waiting');
      ports[1].reply({id: '4', ok: true, printers: []});
      await settle();
      assert.deepEqual(again.value, {id: '4', ok: true, printers: []});
      assert.deepEqual(traffic, ['>1', '>2', '>3', '<1', '>4', '<4', '<4']);
    }
  });

  test('close fails the waiting requests and every later one', async () => {
    const {HelperPort, ports} = loadNative();
    const helper = new HelperPort();
    const waiting = track(helper.request({cmd: 'ping'}));
    helper.close();
    const later = track(helper.request({cmd: 'ping'}));
    await settle();
    assert.equal(ports[0].ended, true);
    assert.equal(waiting.error, 'closed before the reply came');
    assert.equal(later.error, 'closed');
    assert.equal(ports.length, 1, 'no new port after close');
  });
});

// A window that posts messages to itself as a browser does: each a task of its own, later, in
// the order posted, from this window and its origin.
class FakeWindow extends EventTarget {
  location = {origin: 'http://127.0.0.1:8931'};

  postMessage(data, targetOrigin) {
    assert.equal(targetOrigin, this.location.origin);
    const event = new Event('message');
    Object.defineProperties(event, {data: {value: structuredClone(data)},
                                    origin: {value: this.location.origin}, source: {value: this}});
    setTimeout(() => this.dispatchEvent(event), 0);
  }
}

// The sample page's side on a fake window: bridge.js in a context of its own and
// label-helper.mjs, as a page imports it, both on one FakeWindow; the background is the test,
// on the fake ports that the bridge opens. The page module uses the page's `window`, a global
// here for as long as the test runs.
async function pageWithBridge() {
  const window = globalThis.window = new FakeWindow();
  const ports = [];
  const runtime = {
    id: 'sample',
    connect: ({name}) => {
      assert.equal(name, 'label-helper-bridge');
      ports.push(fakePort());
      return ports.at(-1);
    },
  };
  vm.runInContext(BRIDGE, vm.createContext({chrome: {runtime}, window}), {filename: 'bridge.js'});
  const {connect} = await import('../examples/page/label-helper.mjs');
  const helper = await connect();
  return {helper, ports, done: () => {
    helper.close();
    delete globalThis.window;
  }};
}

// Answers the last request that the background got with data ({reply, run} or {error, code}).
function answerLast(port, data) {
  port.reply({tag: port.sent.at(-1).tag, ...data});
}

describe('the page bridge tells a page which requests it lost', () => {
  test('a request the page sent as the bridge\'s port ended goes on a new port and is answered',
       async () => {
    const {helper, ports, done} = await pageWithBridge();
    const lost = track(helper.request({cmd: 'ping'}));
    await settle();
    assert.equal(ports.length, 1);
    const [{tag: lostTag}] = ports[0].sent;
    // The background goes away while the ping waits, and the page sends another request before
    // it hears of that: the bridge sends it on a new port.
    const later = track(helper.request({cmd: 'list_printers'}));
    ports[0].end();
    await settle();
    await settle();
    assert.equal(lost.error, 'the label helper add-on stopped');
    assert.equal(lost.code, 'no_addon');
    assert.equal(ports.length, 2);
    assert.deepEqual(ports[1].sent.map((m) => m.message), [{cmd: 'list_printers'}]);
    assert.equal(later.state, 'waiting');

    const [{tag}] = ports[1].sent;
    assert.notEqual(tag, lostTag);
    ports[1].reply({tag, reply: {id: '1', ok: true, printers: []}});
    await settle();
    assert.deepEqual(later.value, {ok: true, printers: []});
    done();
  });
});

describe('the page module names every failure with a code', () => {
  test('a reply with ok false, or a failure of the add-on, rejects with its code and words',
       async () => {
    const cases = [
      {answer: {reply: {code: 'unknown_printer', error: 'no printer "Zebra"', id: '1', ok: false}},
       code: 'unknown_printer', error: 'no printer "Zebra"'},
      {answer: {reply: {code: 'timed_out', error: 'lp: timed out after 60 s', ok: false}},
       code: 'timed_out', error: 'lp: timed out after 60 s'},
      // A helper that names no code.
      {answer: {reply: {error: 'bad request', ok: false}}, code: 'internal', error: 'bad request'},
      {answer: {error: 'http://127.0.0.1:8931 is not allowed to print labels',
                code: 'site_not_allowed'},
       code: 'site_not_allowed', error: 'http://127.0.0.1:8931 is not allowed to print labels'},
      {answer: {error: 'the label helper is not installed or it stopped', code: 'helper_missing',
                detail: 'Specified native messaging host not found.'},
       code: 'helper_missing', error: 'the label helper is not installed or it stopped'},
      {answer: {error: 'a request is an object with a cmd', code: 'bad_request'},
       code: 'bad_request', error: 'a request is an object with a cmd'},
      {answer: {error: 'something the add-on did not foresee'}, code: 'internal',
       error: 'something the add-on did not foresee'},
    ];
    for (const {answer, code, error} of cases) {
      const {helper, ports, done} = await pageWithBridge();
      const asked = track(helper.request({cmd: 'media', printer: 'Zebra'}));
      await settle();
      answerLast(ports[0], answer);
      await settle();
      assert.deepEqual([asked.state, asked.code, asked.error], ['failed', code, error],
                       JSON.stringify(answer));
      done();
    }
  });

  test('connect rejects with no_addon when no bridge answers', async () => {
    globalThis.window = new FakeWindow();
    const {connect} = await import('../examples/page/label-helper.mjs');
    const failed = await connect({timeoutMs: 10}).then(() => null, (e) => e);
    assert.deepEqual([failed.code, failed.message],
                     ['no_addon', 'the label printing add-on does not serve this page']);
    delete globalThis.window;
  });

  test('waitForJob asks until the job left "pending", and rejects with timed_out after its time',
       async () => {
    const {helper, ports, done} = await pageWithBridge();
    const pending = {reply: {detail: '', ok: true, state: 'pending'}, run: 'a'};
    const answered = new Set();
    // Answers the request that the background got last, once, when there is one.
    const answerNew = (answer) => {
      const last = ports[0]?.sent.at(-1);
      if (!last || answered.has(last.tag)) return false;
      answered.add(last.tag);
      answerLast(ports[0], answer);
      return true;
    };
    // Pending twice, then done.
    const waited = track(helper.waitForJob('Zebra', 'Zebra-42', {everyMs: 1}));
    for (const answer of [pending, pending,
                          {reply: {detail: '', ok: true, state: 'done'}, run: 'a'}]) {
      while (!answerNew(answer)) await settle();
      await settle();
    }
    assert.deepEqual(waited.value, {detail: '', ok: true, state: 'done'});
    assert.deepEqual(ports[0].sent.map((m) => m.message),
                     Array(3).fill({cmd: 'job_status', printer: 'Zebra', jobId: 'Zebra-42'}));

    // Pending for good: no answer after its time is taken for one.
    const given = track(helper.waitForJob('Zebra', 'Zebra-43', {timeoutMs: 20, everyMs: 5}));
    while (given.state === 'waiting') {
      answerNew(pending);
      await settle();
    }
    assert.deepEqual([given.state, given.code, given.error],
                     ['failed', 'timed_out', 'job Zebra-43 still pending after 0.02 s']);
    done();
  });

  test('the requests of printerStatus, cancelJob and cancelAll', async () => {
    const {helper, ports, done} = await pageWithBridge();
    helper.printerStatus('Zebra');
    helper.cancelJob('Zebra', 'Zebra-42');
    helper.cancelAll('Zebra');
    await settle();
    assert.deepEqual(ports[0].sent.map((m) => m.message), [
      {cmd: 'printer_status', printer: 'Zebra'},
      {cmd: 'cancel_job', printer: 'Zebra', jobId: 'Zebra-42'},
      {cmd: 'cancel_all', printer: 'Zebra'},
    ]);
    done();
  });
});

describe('the page module\'s printPdf and printBatch', () => {
  test('bytes go as Base64 (a view as far as it reaches), Base64 as it is; a key is made',
       async (t) => {
    // The page's crypto, which makes the keys: Node 18 has it only as webcrypto.
    if (!globalThis.crypto) {
      globalThis.crypto = webcrypto;
      t.after(() => delete globalThis.crypto);
    }
    const {helper, ports, done} = await pageWithBridge();
    // Longer than one piece of the conversion, and a view that starts inside its buffer.
    const big = Uint8Array.from({length: 100000}, (_, i) => (i * 7) % 256);
    const whole = new Uint8Array([37, 80, 68, 70, 0, 255, 128]);
    const cases = [
      {data: big, want: Buffer.from(big).toString('base64')},
      {data: whole.buffer, want: Buffer.from(whole).toString('base64')},
      {data: whole.subarray(2, 5), want: Buffer.from([68, 70, 0]).toString('base64')},
      {data: new DataView(whole.buffer, 5), want: Buffer.from([255, 128]).toString('base64')},
      {data: 'JVBERi0=', want: 'JVBERi0='},
      // Not data at all: the helper is the one that refuses it.
      {data: undefined, want: undefined},
    ];
    for (const {data, want} of cases) {
      const printed = track(helper.printPdf({printer: 'Zebra', data, title: 'parcel'}));
      await settle();
      const {message} = ports[0].sent.at(-1);
      assert.deepEqual(message, {cmd: 'print', printer: 'Zebra', mode: 'pdf', data: want,
                                 title: 'parcel', key: message.key});
      assert.match(message.key, /^[0-9a-f-]{36}$/);
      answerLast(ports[0], {reply: {id: '1', jobId: 'Zebra-7', ok: true, pages: 1}, run: 'a'});
      await settle();
      assert.deepEqual(printed.value, {jobId: 'Zebra-7', ok: true, pages: 1, key: message.key});
    }

    const batch = track(helper.printBatch({printer: 'Zebra',
                                           pages: ['iVBORw0=', whole.subarray(0, 2)],
                                           wMm: 50.8, hMm: 25.4, title: 'run', key: 'order-9'}));
    await settle();
    assert.deepEqual(ports[0].sent.at(-1).message,
                     {cmd: 'print', printer: 'Zebra', pages: ['iVBORw0=', 'JVA='], wMm: 50.8,
                      hMm: 25.4, title: 'run', key: 'order-9'});
    answerLast(ports[0], {reply: {duplicate: true, jobId: 'Zebra-8', ok: true, pages: 2},
                          run: 'a'});
    await settle();
    assert.deepEqual(batch.value,
                     {duplicate: true, jobId: 'Zebra-8', ok: true, pages: 2, key: 'order-9'});
    done();
  });
});

describe('the page module names a helper started anew', () => {
  test('the first answer of another helper process carries helperRestarted', async () => {
    // Each step: what the background answers, and whether the page is told of a new helper.
    const steps = [
      {answer: {reply: {ok: true}, run: 'a'}, restarted: false},          // the first helper
      {answer: {reply: {ok: true}, run: 'a'}, restarted: false},
      {answer: {reply: {ok: true}, run: 'b'}, restarted: true},           // another one
      {answer: {reply: {ok: true}, run: 'b'}, restarted: false},
      // A failure of the helper's own comes from a helper too.
      {answer: {reply: {ok: false, error: 'x', code: 'refused'}, run: 'c'}, restarted: true},
      // Gone: the next answer, from whichever helper, is a new one's.
      {answer: {error: 'the label helper is not installed or it stopped', code: 'helper_missing',
                detail: 'Native host has exited.'}, restarted: false},
      {answer: {reply: {ok: true}, run: 'c'}, restarted: false},
      {answer: {error: 'x is not allowed to print labels', code: 'site_not_allowed'},
       restarted: false},
      {answer: {reply: {ok: true}, run: 'd'}, restarted: true},
    ];
    const {helper, ports, done} = await pageWithBridge();
    for (const [i, {answer, restarted}] of steps.entries()) {
      const asked = track(helper.request({cmd: 'ping'}));
      await settle();
      answerLast(ports[0], answer);
      await settle();
      const said = asked.state === 'answered' ? asked.value.helperRestarted : asked.helperRestarted;
      assert.equal(said === true, restarted, `step ${i}: ${JSON.stringify(asked)}`);
      if (asked.state === 'answered' && !restarted) {
        assert.equal('helperRestarted' in asked.value, false, `step ${i}`);
      }
    }
    done();
  });

  test('a helper lost before it ever answered: the first answer after it is a new helper\'s',
       async () => {
    const {helper, ports, done} = await pageWithBridge();
    const first = track(helper.request({cmd: 'ping'}));
    await settle();
    answerLast(ports[0], {error: 'the label helper is not installed or it stopped',
                          code: 'helper_missing', detail: 'Native host has exited.'});
    await settle();
    assert.equal(first.code, 'helper_missing');
    const second = track(helper.request({cmd: 'ping'}));
    await settle();
    answerLast(ports[0], {reply: {ok: true}, run: 'a'});
    await settle();
    assert.deepEqual(second.value, {ok: true, helperRestarted: true});
    done();
  });
});
