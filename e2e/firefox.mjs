// Debian's firefox-esr, headless, driven by puppeteer-core over WebDriver BiDi, with an add-on
// loaded as a temporary one (unsigned, offline). Every start has a time limit: a firefox-esr that
// cannot start (a profile folder missing, say) otherwise hangs without a word.
import fs from 'node:fs';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

export const firefoxPath = process.env.FIREFOX || '/usr/bin/firefox-esr';
// The add-on's fixed internal UUID, so that its moz-extension:// origin is known in advance.
export const ADDON_UUID = '6f1d7a52-3c1e-4b8e-9a57-2d1c0b7e4f10';
const START_LIMIT_MS = 60000;

function withinLimit(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} took more than ${ms / 1000} s`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// The add-on ID (browser_specific_settings.gecko.id) of the add-on in dir.
export function addonID(dir) {
  const manifest = JSON.parse(fs.readFileSync(path.join(dir, 'manifest.json'), 'utf8'));
  return manifest.browser_specific_settings.gecko.id;
}

// Starts Firefox on a profile below home (the folder made first) with the environment env, and
// installs the add-on in addonDir. Returns the browser.
export async function launchFirefox(home, env, addonDir) {
  if (!fs.existsSync(firefoxPath)) {
    throw new Error(`no browser at ${firefoxPath}: install Debian's firefox-esr (script/setup)`);
  }
  const profile = path.join(home, '.mozilla', 'firefox', 'e2e.profile');
  fs.mkdirSync(profile, {recursive: true});
  const browser = await withinLimit(puppeteer.launch({
    browser: 'firefox',
    executablePath: firefoxPath,
    headless: true,
    userDataDir: profile,
    env,
    timeout: START_LIMIT_MS,
    protocolTimeout: START_LIMIT_MS,
    extraPrefsFirefox: {
      'extensions.webextensions.uuids': JSON.stringify({[addonID(addonDir)]: ADDON_UUID}),
      // Offline: no updates, no telemetry, no remote settings.
      'app.update.enabled': false,
      'extensions.update.enabled': false,
      'datareporting.policy.dataSubmissionEnabled': false,
      'toolkit.telemetry.enabled': false,
    },
  }), START_LIMIT_MS + 5000, 'starting firefox-esr');
  try {
    await withinLimit(browser.installExtension(addonDir), 30000, 'installing the add-on');
  } catch (e) {
    await browser.close();
    throw e;
  }
  return browser;
}
