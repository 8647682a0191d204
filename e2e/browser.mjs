// What the browser test and the demo share: a scratch home folder, the helper registered in it,
// and Debian's Chromium started on that home with the sample add-on loaded.
import {execFileSync} from 'node:child_process';
import {createHash} from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {chromium} from 'playwright-core';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const extensionDir = path.join(root, 'examples', 'extension');
export const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';

// An extension's ID: the first 32 hex digits of the SHA-256 of its public key (DER), each digit
// 0-f written as a letter a-p.
export function extensionID(dir = extensionDir) {
  const {key} = JSON.parse(fs.readFileSync(path.join(dir, 'manifest.json'), 'utf8'));
  const hex = createHash('sha256').update(Buffer.from(key, 'base64')).digest('hex').slice(0, 32);
  return [...hex].map((d) => String.fromCharCode(97 + parseInt(d, 16))).join('');
}

export function scratchHome(prefix = 'label-helper-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// The environment of the helper and the browser: this process's, on the scratch home, with no
// label helper settings and no XDG folders that would lead elsewhere.
export function environment(home, extra = {}) {
  const env = {...process.env, HOME: home};
  for (const name of Object.keys(env)) {
    if (name.startsWith('LABEL_HELPER_') || name.startsWith('XDG_')) delete env[name];
  }
  return {...env, ...extra};
}

// Runs a helper subcommand; returns its standard output. Throws with its error output on failure.
export function helper(exe, args, env) {
  try {
    return execFileSync(exe, args, {env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe']});
  } catch (e) {
    throw new Error(`helper ${args.join(' ')} failed (status ${e.status}): ${e.stderr || e.message}`);
  }
}

// Chromium's switches for a headless run with the add-on in dir loaded unpacked and nothing else
// fetched from the network.
export function chromiumArgs(dir) {
  return [
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    `--disable-extensions-except=${dir}`,
    `--load-extension=${dir}`,
  ];
}

// The process IDs of the helpers (the executable exe) that run with this home folder.
export function helpersOf(exe, home) {
  const real = fs.realpathSync(exe);
  const pids = [];
  for (const pid of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      if (fs.readlinkSync(`/proc/${pid}/exe`) !== real) continue;
      const environ = fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
      if (environ.includes(`HOME=${home}`)) pids.push(Number(pid));
    } catch {
      // ended meanwhile
    }
  }
  return pids;
}

// Starts Chromium headless with the sample add-on. Its user data folder is the one where Chrome
// keeps a user's profile on Linux, so Chromium finds the host manifest that `helper install`
// wrote into <user data folder>/NativeMessagingHosts. Returns the context and the add-on's
// service worker, whose functions (ping, listPrinters, printLabel, ...) scripts call.
export async function launch(home, env) {
  if (!fs.existsSync(chromiumPath)) {
    throw new Error(`no browser at ${chromiumPath}: install Debian's chromium (script/setup)`);
  }
  const ctx = await chromium.launchPersistentContext(path.join(home, '.config', 'google-chrome'), {
    executablePath: chromiumPath,
    headless: true,
    timeout: 60000,  // a browser that does not start in time fails the test instead of hanging it
    ignoreDefaultArgs: ['--disable-extensions'],
    args: chromiumArgs(extensionDir),
    env,
  });
  try {
    const id = extensionID();
    const mine = (w) => w.url().startsWith(`chrome-extension://${id}/`);
    const worker =
      ctx.serviceWorkers().find(mine) ??
      (await ctx.waitForEvent('serviceworker', {predicate: mine, timeout: 20000}));
    await untilScriptsLoaded(worker);
    return {ctx, worker};
  } catch (e) {
    await ctx.close();
    throw new Error(`the sample add-on's service worker did not start: ${e.message}`);
  }
}

// A worker can be reported before its scripts have run; its functions exist only after that.
async function untilScriptsLoaded(worker) {
  const deadline = Date.now() + 20000;
  for (;;) {
    const ready = await worker.evaluate(() => typeof waitForJob === 'function').catch(() => false);
    if (ready) return;
    if (Date.now() > deadline) throw new Error('its scripts did not load within 20 s');
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// The private CUPS scheduler that script/cupsd started for this run (script/run-tests and the
// demo do), never the machine's own: its folder, or '' when the environment names none.
export function privateScheduler(env = process.env) {
  return env.TEST_CUPSD_DIR && env.CUPS_SERVER ? env.TEST_CUPSD_DIR : '';
}

// The environment for the administration tools (lpadmin) of the private scheduler: as root
// the same as env, otherwise its socket, where it knows its user (see script/cupsd).
export function adminEnv(env) {
  return {...env, CUPS_SERVER: env.TEST_CUPSD_ADMIN_SERVER || env.CUPS_SERVER};
}

// Starts a private CUPS scheduler in dir with script/cupsd and returns the environment that
// leads the CUPS tools to it (CUPS_SERVER and the rest, as script/cupsd prints them).
export function startScheduler(dir) {
  const out = execFileSync(path.join(root, 'script', 'cupsd'), ['start', dir],
                           {encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit']});
  const env = {};
  for (const line of out.split('\n')) {
    const eq = line.indexOf('=');
    if (eq > 0) env[line.slice(0, eq)] = line.slice(eq + 1);
  }
  return env;
}

// Stops the scheduler that startScheduler started in dir, by its process ID.
export function stopScheduler(dir) {
  execFileSync(path.join(root, 'script', 'cupsd'), ['stop', dir], {stdio: 'inherit'});
}

// Adds the queue, made from the tests' label PPD with a device that throws every job away, to the
// scheduler of env; when lpadmin cannot add it here, skips the test t and answers false.
export function addLabelQueue(t, env, queue) {
  try {
    execFileSync('lpadmin', ['-p', queue, '-E', '-v', 'file:///dev/null', '-P',
                             path.join(root, 'testdata/label.ppd')],
                 {env: adminEnv(env), stdio: 'pipe'});
    return true;
  } catch (e) {
    t.skip(`lpadmin cannot add a queue here (${String(e.stderr || e.message).trim()})`);
    return false;
  }
}

// Whether the CUPS scheduler that the tools would reach with this environment answers.
export function cupsScheduler(env) {
  try {
    const out = execFileSync('lpstat', ['-r'], {
      env: {...env, LC_ALL: 'C', LC_MESSAGES: 'C'},
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'ignore'],
      timeout: 5000,
    });
    return out.includes('scheduler is running');
  } catch {
    return false;
  }
}
