// The sample add-on's client (examples/extension/native.js) and its page bridge (bridge.js with
// examples/page/label-helper.mjs) in Node, on fake ports: the cases that a browser and the real
// helper cannot bring about on demand, because the helper answers one request at a time, in
// order, and a port ends when the browser decides. The scripts are loaded as they are, native.js
// and bridge.js as the browser loads them (plain scripts, here in a context of their own whose
// `chrome` is the fake), label-helper.mjs as the ES module a page imports.
//
//   node --test e2e/native.test.mjs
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
  const context = vm.createContext({chrome: {runtime}, console: {warn: (...a) => warned.push(a)}});
  vm.runInContext(NATIVE, context, {filename: 'native.js'});
  return {HelperPort: vm.runInContext('HelperPort', context), ports, runtime, warned};
}

// A promise's outcome so far, for asserting that a request still waits.
function track(promise) {
  const t = {state: 'waiting'};
  promise.then((value) => Object.assign(t, {state: 'answered', value: plain(value)}),
               (e) => Object.assign(t, {state: 'failed', error: e.message}));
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

describe('the page bridge tells a page which requests it lost', () => {
  test('a request the page sent as the bridge\'s port ended goes on a new port and is answered',
       async () => {
    // The page module uses the page's `window`; the bridge gets the same one in its context.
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
    assert.equal(ports.length, 2);
    assert.deepEqual(ports[1].sent.map((m) => m.message), [{cmd: 'list_printers'}]);
    assert.equal(later.state, 'waiting');

    const [{tag}] = ports[1].sent;
    assert.notEqual(tag, lostTag);
    ports[1].reply({tag, reply: {id: '1', ok: true, printers: []}});
    await settle();
    assert.deepEqual(later.value, {ok: true, printers: []});
    helper.close();
    delete globalThis.window;
  });
});
