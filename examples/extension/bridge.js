// The page bridge: a content script that the manifest injects only into the pages of the origins
// it names. It takes a page's requests from window.postMessage on the channel below, passes them
// to the add-on's background over one port, which hands them to the helper (once the person
// allowed the page's site), and posts each reply back to the page. Messages from other windows
// (frames, openers) and of other origins are ignored. A page uses it through label-helper.mjs
// (examples/page/).
(() => {
  const CHANNEL = 'brivel-label-helper';
  const ext = globalThis.browser ?? globalThis.chrome;
  // The port to the background, opened at the first request and again at the first after it
  // ended, with the tags of the requests sent on it that wait for their reply.
  let current = null;

  function toPage(data) {
    window.postMessage({channel: CHANNEL, from: 'bridge', ...data}, window.location.origin);
  }

  function background() {
    if (!current) {
      const port = ext.runtime.connect({name: 'label-helper-bridge'});
      const waiting = [];
      port.onMessage.addListener(({tag, reply, error, code, detail, run}) => {
        const i = waiting.indexOf(tag);
        if (i >= 0) waiting.splice(i, 1);
        toPage({tag, reply, error, code, detail, run});
      });
      port.onDisconnect.addListener(() => {
        current = null;
        // Only the requests sent on this port are lost (tags): one that the page sent after the
        // end went out on a new port and gets its reply.
        toPage({gone: 'the label helper add-on stopped', tags: waiting});
      });
      current = {port, waiting};
    }
    return current;
  }

  window.addEventListener('message', (event) => {
    if (event.source !== window || event.origin !== window.location.origin) return;
    const data = event.data;
    if (!data || data.channel !== CHANNEL || data.from !== 'page') return;
    if (data.hello) {
      toPage({ready: true});
    } else if (Number.isInteger(data.tag)) {
      const {port, waiting} = background();
      waiting.push(data.tag);
      port.postMessage({tag: data.tag, message: data.message});
    }
  });
  // Tells a page that asked before this script ran.
  toPage({ready: true});
})();
