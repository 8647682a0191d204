// The sites that a person allowed, or refused, to print through the page bridge: storage.local's
// "sites", {origin: 'allowed' | 'denied'}. A site is an origin, scheme, host and port
// ("https://shop.example:8443"): another port of the same host is another site, asked anew.
// The background asks the person (consent.html) the first time a site sends a request; the popup
// lists the sites and revokes or forgets them. Loaded after native.js, whose `ext` it uses.
const SITES_KEY = 'sites';

async function loadSites() {
  const {[SITES_KEY]: sites} = await ext.storage.local.get(SITES_KEY);
  return sites && typeof sites === 'object' ? sites : {};
}

// Records the person's decision for origin ('allowed' or 'denied'), or forgets it (null), so that
// the site is asked again.
async function setSite(origin, decision) {
  const sites = await loadSites();
  if (decision) {
    sites[origin] = decision;
  } else {
    delete sites[origin];
  }
  await ext.storage.local.set({[SITES_KEY]: sites});
}

// The site of a page's URL, or null for anything but an http or https page.
function siteOf(url) {
  try {
    const u = new URL(url);
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.origin : null;
  } catch {
    return null;
  }
}
