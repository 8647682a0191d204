// The page bridge: a content script that the manifest injects only into the pages of the origins
// it names. It takes a page's requests from window.postMessage on the channel below, passes them
// to the add-on's background over one port, which hands them to the helper, and posts each reply
// back to the page. Messages from other windows (frames, openers) and of other origins are
// ignored. A page uses it through label-helper.mjs (examples/page/).
(() => {
  const CHANNEL = 'brivel-label-helper';
  const ext = globalThis.browser ?? globalThis.chrome;
  let port = null;

  function toPage(data) {
    window.postMessage({channel: CHANNEL, from: 'bridge', ...data}, window.location.origin);
  }

  function background() {
    if (!port) {
      port = ext.runtime.connect({name: 'label-helper-bridge'});
      port.onMessage.addListener(({tag, reply, error}) => toPage({tag, reply, error}));
      port.onDisconnect.addListener(() => {
        port = null;
        toPage({gone: 'the label helper add-on stopped'});
      });
    }
    return port;
  }

  window.addEventListener('message', (event) => {
    if (event.source !== window || event.origin !== window.location.origin) return;
    const data = event.data;
    if (!data || data.channel !== CHANNEL || data.from !== 'page') return;
    if (data.hello) {
      toPage({ready: true});
    } else if (Number.isInteger(data.tag)) {
      background().postMessage({tag: data.tag, message: data.message});
    }
  });
  // Tells a page that asked before this script ran.
  toPage({ready: true});
})();
