// A small client for the Brivel print helper, a native messaging host of Chromium browsers and
// Firefox.
//
// runtime.sendNativeMessage starts the host for one request and ends it after the reply. A
// HelperPort (runtime.connectNative) keeps one host running for many requests; the host
// remembers idempotency keys only while it runs, so print through a port. Replies come back one
// per request, in order, each with the request's "id".
const HOST_NAME = 'com.brivel.helper';

// Firefox offers its promise-based API as `browser` (and a `chrome` alias); Chromium as `chrome`.
const ext = globalThis.browser ?? globalThis.chrome;

// One request, one host process.
function askOnce(message) {
  return ext.runtime.sendNativeMessage(HOST_NAME, message);
}

class HelperPort {
  // onTraffic(direction, message) is told about every message sent ('>') and received ('<').
  constructor(onTraffic = () => {}) {
    this.onTraffic = onTraffic;
    this.nextId = 1;
    this.waiting = [];  // [{id, resolve, reject}] in the order the requests were sent
    this.closed = null; // the reason once the host is gone
    this.port = ext.runtime.connectNative(HOST_NAME);
    this.port.onMessage.addListener((reply) => {
      this.onTraffic('<', reply);
      // The host answers in order. "bad request", a text over its bound ("key: longer than 256
      // bytes") and "response too large" carry no id.
      const first = this.waiting.shift();
      if (first) first.resolve(reply);
    });
    this.port.onDisconnect.addListener((port) => {
      // Chromium says why in runtime.lastError, Firefox in the port's error.
      this.closed = port?.error?.message || globalThis.chrome?.runtime?.lastError?.message ||
                    'the helper stopped';
      this.rejectWaiting(this.closed);
    });
  }

  request(message) {
    if (this.closed) return Promise.reject(new Error(this.closed));
    const withId = {...message, id: String(this.nextId++)};
    return new Promise((resolve, reject) => {
      this.waiting.push({id: withId.id, resolve, reject});
      this.onTraffic('>', withId);
      this.port.postMessage(withId);
    });
  }

  // Asks for a job's state until it is no longer "pending".
  async waitForJob(printer, jobId, {tries = 30, everyMs = 500} = {}) {
    let reply;
    for (let i = 0; i < tries; i++) {
      reply = await this.request({cmd: 'job_status', printer, jobId});
      if (!reply.ok || reply.state !== 'pending') break;
      await new Promise((r) => setTimeout(r, everyMs));
    }
    return reply;
  }

  close() {
    this.port.disconnect();
    this.closed = 'closed';
    // disconnect() does not fire this port's own onDisconnect: the waiting requests end here.
    this.rejectWaiting('closed before the reply came');
  }

  // Fails every request that still waits for its reply.
  rejectWaiting(reason) {
    for (const w of this.waiting) w.reject(new Error(reason));
    this.waiting = [];
  }
}
