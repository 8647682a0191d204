// The consent window: names the site from its URL (?origin=...) and tells the background the
// person's answer, which it records and passes to the site's waiting requests. Closing the
// window answers nothing: the site's requests are refused, and it may ask again on its next load.
const origin = siteOf(new URLSearchParams(location.search).get('origin') ?? '');
const $ = (id) => document.getElementById(id);

async function answer(allow) {
  for (const b of document.querySelectorAll('button')) b.disabled = true;
  try {
    // The background records the answer and closes this window.
    const reply = await ext.runtime.sendMessage({consent: origin, allow});
    if (!reply?.ok) $('status').textContent = reply?.error ?? 'the add-on did not answer';
  } catch (e) {
    $('status').textContent = e.message;
  }
}

// Chromium ends an idle service worker after 30 s, and with it the pages' ports that wait for
// this answer; a message now and then keeps it while the question is open.
setInterval(() => ext.runtime.sendMessage({questionOpen: true}).catch(() => {}), 20000);

if (origin) {
  $('site').textContent = origin;
  $('allow').onclick = () => answer(true);
  $('deny').onclick = () => answer(false);
} else {
  $('site').textContent = 'an unnamed site';
  $('allow').disabled = true;
  $('deny').onclick = () => window.close();
}
