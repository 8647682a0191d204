// A small client for the Brivel print helper, a native messaging host of Chromium browsers and
// Firefox.
//
// runtime.sendNativeMessage starts the host for one request and ends it after the reply. A
// HelperPort (runtime.connectNative) keeps one host running for many requests; the host
// remembers idempotency keys only while it runs, so print through a port. The host copies each
// request's "id" into its reply, and a HelperPort matches the replies by it, not by their order.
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
    // The requests that wait for their reply, by the id this client gave them, in the order sent:
    // id -> {port, callerId, resolve, reject}.
    this.waiting = new Map();
    this.closed = null; // 'closed' once close() was called
    this.run = null; // the name of the host process of the current port (see connect)
    this.port = this.connect();
  }

  // Opens a port, which starts a host process. When the host ends, the requests sent on that port
  // fail; the next request opens a new port (and so a new host, which remembers no keys).
  connect() {
    const port = ext.runtime.connectNative(HOST_NAME);
    // A name for this host process: the requests sent from now on go to it.
    this.run = crypto.randomUUID();
    port.onMessage.addListener((reply) => this.received(port, reply));
    port.onDisconnect.addListener((ended) => {
      // Chromium says why in runtime.lastError, Firefox in the port's error.
      const reason = ended?.error?.message || globalThis.chrome?.runtime?.lastError?.message ||
                     'the helper stopped';
      if (this.port === port) this.port = null;
      this.rejectWaiting(reason, port);
    });
    return port;
  }

  received(port, reply) {
    this.onTraffic('<', reply);
    // "bad request", a text over its bound ("key: longer than 256 bytes") and "response too
    // large" carry no id: the host could not read the request or not send its reply. Such a reply answers the oldest request still waiting on its port,
    // as the host answers the requests of a port one by one, in order.
    let id = reply?.id;
    if (id === undefined) {
      id = [...this.waiting].find(([, w]) => w.port === port)?.[0];
    }
    const w = this.waiting.get(id);
    if (!w || w.port !== port) {
      console.warn('label helper: a message that answers no request', reply);
      return;
    }
    this.waiting.delete(id);
    w.resolve(w.callerId == null || reply?.id === undefined ? reply : {...reply, id: w.callerId});
  }

  // Sends a request ({cmd, ...}) and resolves with its reply. The id on the wire is always this
  // client's own: the host reads member names in any case and takes the last, so a caller's "id"
  // (or "ID") would replace it and the reply would answer nothing. A caller's id (the last member
  // named id in any case) is left out of the request, and its reply carries it in place of this
  // client's.
  request(message) {
    if (this.closed) return Promise.reject(new Error(this.closed));
    const id = String(this.nextId++);
    const sent = {};
    let callerId;
    for (const [name, value] of Object.entries({...message})) {
      if (name.toLowerCase() === 'id') {
        callerId = value;
      } else {
        sent[name] = value;
      }
    }
    sent.id = id;
    return new Promise((resolve, reject) => {
      this.port ??= this.connect();
      const port = this.port;
      this.waiting.set(id, {port, callerId, resolve, reject});
      this.onTraffic('>', sent);
      try {
        port.postMessage(sent);
      } catch (e) {
        this.waiting.delete(id);
        throw e;
      }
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
    this.port?.disconnect();
    this.port = null;
    this.closed = 'closed';
    // disconnect() does not fire this port's own onDisconnect: the waiting requests end here.
    this.rejectWaiting('closed before the reply came');
  }

  // Fails every request that still waits for its reply on port (on any port when none is named).
  rejectWaiting(reason, port = null) {
    for (const [id, w] of this.waiting) {
      if (port && w.port !== port) continue;
      this.waiting.delete(id);
      w.reject(new Error(reason));
    }
  }
}
