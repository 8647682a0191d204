// The Brivel print helper for web pages: an ES module with no dependency and no build step.
// It talks to the label printing add-on's page bridge by window.postMessage; the add-on passes
// each request to the helper and posts the reply back. It works only on a page of an origin that
// the add-on's manifest names (content_scripts.matches), and only once the person allowed the
// page's site (scheme, host and port) in the add-on's question; elsewhere connect() fails, and
// on a site not allowed every request fails with the code "site_not_allowed".
//
//   import {connect} from './label-helper.mjs';
//   const helper = await connect();
//   const {printers} = await helper.listPrinters();
//   const {jobId} = await helper.print({printer, data, wMm: 50.8, hMm: 25.4, key: orderId});
//   const {state} = await helper.waitForJob(printer, jobId);
//   await helper.printPdf({printer, data: pdfBytes, key: shipmentId});   // a carrier's PDF label
//   await helper.printBatch({printer, pages: [png1, png2], wMm: 50.8, hMm: 25.4});  // one job
//
// Every method returns a promise of the helper's reply (without its "id"). A failure rejects with
// an Error whose `code` says what happened and whose message is the words for a person:
//   the helper's own codes (a reply with ok false: its `error` is the message, `reply` the whole
//   reply, and a reply without a code counts as "internal"): bad_request, too_large,
//   unknown_command, unknown_printer, forbidden, no_fitting_size, printer_unreachable, refused,
//   timed_out, tool_missing, stopping, internal;
//   this module's and the add-on's: no_addon (no add-on answers this page, or it went away),
//   site_not_allowed (the person has not allowed this site, or revoked it), helper_missing (the
//   helper is not installed, or it exited; `detail` has the browser's own words, which differ
//   between browsers), timed_out (waitForJob's time ran out with the job still pending).
//
// The helper remembers idempotency keys only while it runs. When the helper process that answers
// is not the one that answered (or failed) this page's previous request, that is, it stopped and
// another was started, the reply (or the Error) carries `helperRestarted: true`: a print repeated
// after that with the same key may print twice.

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

// Base64 of bytes (a Uint8Array, another typed array, a DataView or an ArrayBuffer); anything
// else (a Base64 text already) as it is, so the helper judges it.
function base64(data) {
  let bytes;
  if (data instanceof ArrayBuffer) bytes = new Uint8Array(data);
  else if (ArrayBuffer.isView(data)) {
    bytes = new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  } else {
    return data;
  }
  // In pieces: String.fromCharCode takes its arguments on the stack.
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(text);
}

function failure(code, message, more = {}) {
  return Object.assign(new Error(message), {code}, more);
}

class LabelHelper {
  constructor() {
    this.waiting = new Map();  // tag -> {resolve, reject}
    // The name of the helper process that answered the last request; 'lost' once a request failed
    // because the helper or the add-on went away.
    this.run = null;
    this.stop = listen((data) => {
      if (data.gone) {
        // The bridge names the requests that its ended port took (tags); the others are still
        // answered. A bridge that names none lost them all. The helper behind it ended too.
        const tags = Array.isArray(data.tags) ? data.tags : [...this.waiting.keys()];
        for (const tag of tags) {
          const w = this.waiting.get(tag);
          if (!w) continue;
          this.waiting.delete(tag);
          this.run = 'lost';
          w.reject(failure('no_addon', data.gone));
        }
        return;
      }
      const w = this.waiting.get(data.tag);
      if (!w) return;
      this.waiting.delete(data.tag);
      const restarted = this.restarted(data);
      const more = restarted ? {helperRestarted: true} : {};
      if (data.error) {
        const detail = typeof data.detail === 'string' ? {detail: data.detail} : {};
        w.reject(failure(data.code || 'internal', data.error, {...detail, ...more}));
      } else if (!data.reply.ok) {
        w.reject(failure(data.reply.code || 'internal', data.reply.error,
                         {reply: data.reply, ...more}));
      } else {
        const {id, ...reply} = data.reply;
        w.resolve({...reply, ...more});
      }
    });
  }

  // Whether the answer came from another helper process than the last one.
  restarted(data) {
    if (data.code === 'helper_missing') {
      this.run ??= 'lost';
      return false;
    }
    if (typeof data.run !== 'string') return false;
    const before = this.run;
    this.run = data.run;
    return before !== null && before !== data.run;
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

  // {printer: {name, isDefault, status, detail?}}
  printerStatus(printer) {
    return this.request({cmd: 'printer_status', printer});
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

  // Prints a PDF label as it is, such as a carrier's shipping label (data: the PDF as Base64, or
  // its bytes as a Uint8Array or ArrayBuffer). Each page's own size chooses the printer's size, as
  // wMm × hMm does for a PNG; every page must fit the size of the first. The key works as for
  // print. Resolves with {jobId, pages, key, duplicate?}: pages is the PDF's number of pages (not
  // on a duplicate, which the helper answers from its memory of job IDs).
  async printPdf({printer, data, title, key = crypto.randomUUID()}) {
    const message = {cmd: 'print', printer, mode: 'pdf', data: base64(data), title, key};
    return {...(await this.request(message)), key};
  }

  // Prints many PNG labels of one size wMm × hMm as one job (pages: each label as Base64, or its
  // bytes as for printPdf), in order; at most 1000. A failure names the page, 1-based ("page 3:
  // decode png: ..."), and prints none of them. The key works as for print, for the whole batch.
  // Resolves with {jobId, pages, key, duplicate?}, pages as for printPdf.
  async printBatch({printer, pages, wMm, hMm, title, key = crypto.randomUUID()}) {
    const message = {cmd: 'print', printer, pages: Array.isArray(pages) ? pages.map(base64) : pages,
                     wMm, hMm, title, key};
    return {...(await this.request(message)), key};
  }

  // Cancels one job that print, printPdf or printBatch returned.
  cancelJob(printer, jobId) {
    return this.request({cmd: 'cancel_job', printer, jobId});
  }

  // Cancels every job of the printer; {cancelled: how many were not completed}.
  cancelAll(printer) {
    return this.request({cmd: 'cancel_all', printer});
  }

  // Asks for the job's state every everyMs until it is no longer "pending"; resolves with that
  // reply ({state, detail}). Rejects with the code timed_out when the job is still pending after
  // timeoutMs.
  async waitForJob(printer, jobId, {timeoutMs = 15000, everyMs = 500} = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const reply = await this.request({cmd: 'job_status', printer, jobId});
      if (reply.state !== 'pending') return reply;
      if (Date.now() + everyMs > deadline) {
        throw failure('timed_out', `job ${jobId} still pending after ${timeoutMs / 1000} s`);
      }
      await new Promise((r) => setTimeout(r, everyMs));
    }
  }

  close() {
    this.stop();
  }
}

// Resolves with a LabelHelper once the add-on's bridge answers on this page; rejects with the
// code no_addon when it does not within timeoutMs (the add-on is missing, or this page's origin
// is not one it serves). Whether the person allows this site is asked at the first request.
export function connect({timeoutMs = 3000} = {}) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      stop();
      reject(failure('no_addon', 'the label printing add-on does not serve this page'));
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
