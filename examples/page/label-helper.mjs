// The Brivel print helper for web pages: an ES module with no dependency and no build step.
// It talks to the label printing add-on's page bridge by window.postMessage; the add-on passes
// each request to the helper and posts the reply back. It works only on a page of an origin that
// the add-on's manifest names (content_scripts.matches); elsewhere connect() fails.
//
//   import {connect} from './label-helper.mjs';
//   const helper = await connect();
//   const {printers} = await helper.listPrinters();
//   const {jobId} = await helper.print({printer, data, wMm: 50.8, hMm: 25.4, key: orderId});
//   const {state} = await helper.waitForJob(printer, jobId);
//
// Every method returns a promise of the helper's reply (without its "id"); a reply with ok false
// rejects with an Error whose message is the helper's.

const CHANNEL = 'brivel-label-helper';
let nextTag = 1;

function post(data) {
  window.postMessage({channel: CHANNEL, from: 'page', ...data}, window.location.origin);
}

// Messages of the bridge to this page: same window, same origin, our channel.
function listen(onData) {
  const listener = (event) => {
    if (event.source !== window || event.origin !== window.location.origin) return;
    const data = event.data;
    if (data && data.channel === CHANNEL && data.from === 'bridge') onData(data);
  };
  window.addEventListener('message', listener);
  return () => window.removeEventListener('message', listener);
}

class LabelHelper {
  constructor() {
    this.waiting = new Map();  // tag -> {resolve, reject}
    this.stop = listen((data) => {
      if (data.gone) {
        // The bridge names the requests that its ended port took (tags); the others are still
        // answered. A bridge that names none lost them all.
        const tags = Array.isArray(data.tags) ? data.tags : [...this.waiting.keys()];
        for (const tag of tags) {
          const w = this.waiting.get(tag);
          if (!w) continue;
          this.waiting.delete(tag);
          w.reject(new Error(data.gone));
        }
        return;
      }
      const w = this.waiting.get(data.tag);
      if (!w) return;
      this.waiting.delete(data.tag);
      if (data.error) {
        w.reject(new Error(data.error));
      } else if (!data.reply.ok) {
        w.reject(Object.assign(new Error(data.reply.error), {reply: data.reply}));
      } else {
        const {id, ...reply} = data.reply;
        w.resolve(reply);
      }
    });
  }

  // Sends one request ({cmd, ...}) and resolves with the helper's reply.
  request(message) {
    const tag = nextTag++;
    return new Promise((resolve, reject) => {
      this.waiting.set(tag, {resolve, reject});
      post({tag, message});
    });
  }

  ping() {
    return this.request({cmd: 'ping'});
  }

  // {printers: [{name, isDefault, status, detail}]}
  listPrinters() {
    return this.request({cmd: 'list_printers'});
  }

  // {sizes: [{name, wMm, hMm}]}
  media(printer) {
    return this.request({cmd: 'media', printer});
  }

  // Prints a PNG label (data: Base64) of wMm × hMm, or raw printer data with mode: 'raw'. The key
  // makes a repeated request (a double click, a retry after a lost reply) print once: the helper
  // answers it with the first job's ID and duplicate: true. Without a key a fresh one is made.
  // Resolves with {jobId, key, duplicate?}.
  async print({printer, data, wMm, hMm, title, mode, key = crypto.randomUUID()}) {
    const message = mode === 'raw' ? {cmd: 'print', printer, mode, data, title, key}
                                   : {cmd: 'print', printer, data, wMm, hMm, title, key};
    return {...(await this.request(message)), key};
  }

  // Asks for the job's state until it is no longer "pending"; resolves with the last reply
  // ({state, detail?}).
  async waitForJob(printer, jobId, {tries = 30, everyMs = 500} = {}) {
    let reply;
    for (let i = 0; i < tries; i++) {
      reply = await this.request({cmd: 'job_status', printer, jobId});
      if (reply.state !== 'pending') break;
      await new Promise((r) => setTimeout(r, everyMs));
    }
    return reply;
  }

  close() {
    this.stop();
  }
}

// Resolves with a LabelHelper once the add-on's bridge answers on this page; rejects when it does
// not within timeoutMs (the add-on is missing, or this page's origin is not one it serves).
export function connect({timeoutMs = 3000} = {}) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      stop();
      reject(new Error('the label printing add-on does not serve this page'));
    }, timeoutMs);
    const stop = listen((data) => {
      if (!data.ready) return;
      clearTimeout(timer);
      stop();
      resolve(new LabelHelper());
    });
    post({hello: true});
  });
}
