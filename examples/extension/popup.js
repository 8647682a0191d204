// The popup: lists the printers with their status, shows the chosen printer's media sizes,
// draws a preview of the label and prints it, then follows the job until it is done. Below, the
// sites that the person allowed or denied, to revoke or forget.
const $ = (id) => document.getElementById(id);
const helper = new HelperPort();
let printer = null;
let choices = 0; // how many times a printer was chosen: the last choice's answer is the one shown
let lastSent = null; // the Base64 PNG of the last print, kept for tests

function show(text) {
  $('status').textContent = text;
}

function preview() {
  const size = $('sizes').selectedOptions[0];
  if (!size) return;
  const canvas = $('label');
  [canvas.width, canvas.height] = labelSizePx(+size.dataset.w, +size.dataset.h);
  drawLabel(canvas, $('text').value);
}

// Shows the printer's sizes. Print stays off from the click until the sizes of this printer
// came: the ones shown until then are another printer's. An answer for a printer chosen before
// the last one is dropped.
async function choose(li, name) {
  const mine = ++choices;
  printer = name;
  for (const other of $('printers').children) other.classList.toggle('chosen', other === li);
  $('print').disabled = true;
  $('sizes').replaceChildren();
  show(`asking ${name} for its sizes…`);
  let reply;
  try {
    reply = await helper.request({cmd: 'media', printer: name});
  } catch (e) {
    reply = {ok: false, error: e.message};
  }
  if (mine !== choices) return;
  if (!reply.ok) return show(`media: ${reply.error}`);
  $('sizes').replaceChildren(...reply.sizes.map((s) => {
    const option = new Option(`${s.name} (${s.wMm} × ${s.hMm} mm)`);
    Object.assign(option.dataset, {w: s.wMm, h: s.hMm});
    return option;
  }));
  $('print').disabled = reply.sizes.length === 0;
  show(reply.sizes.length ? `ready to print on ${printer}` : `${printer} lists no media sizes`);
  preview();
}

async function listPrinters() {
  const reply = await helper.request({cmd: 'list_printers'});
  if (!reply.ok) return show(`list_printers: ${reply.error}`);
  show(reply.printers.length ? 'pick a printer' : 'no printers');
  $('printers').replaceChildren(...reply.printers.map((p) => {
    const li = document.createElement('li');
    li.textContent = `${p.name}: ${p.status}${p.detail ? ` (${p.detail})` : ''}`;
    li.dataset.name = p.name;
    li.onclick = () => choose(li, p.name);
    return li;
  }));
}

async function print() {
  const size = $('sizes').selectedOptions[0];
  const data = await pngBase64($('label'));
  lastSent = data;
  show('printing…');
  // The key makes a repeated request (a double click, a retry after a lost reply) print once.
  const reply = await helper.request({
    cmd: 'print', printer, data, wMm: +size.dataset.w, hMm: +size.dataset.h,
    title: $('text').value, key: crypto.randomUUID(),
  });
  if (!reply.ok) return show(`print: ${reply.error}`);
  show(`job ${reply.jobId} sent`);
  const job = await helper.waitForJob(printer, reply.jobId);
  show(job.ok ? `job ${reply.jobId}: ${job.state}${job.detail ? ` (${job.detail})` : ''}`
              : `job_status: ${job.error}`);
}

// The sites, allowed ones first: an allowed site can be revoked (it is refused from then on, at
// once), a denied one forgotten (its pages may ask again).
async function listSites() {
  const sites = Object.entries(await loadSites())
      .sort(([a, x], [b, y]) => (x === y ? a.localeCompare(b) : x === 'allowed' ? -1 : 1));
  if (!sites.length) {
    const none = document.createElement('li');
    none.textContent = 'no site has asked yet';
    $('sites').replaceChildren(none);
    return;
  }
  $('sites').replaceChildren(...sites.map(([origin, decision]) => {
    const li = document.createElement('li');
    li.dataset.origin = origin;
    li.className = decision;
    li.append(`${origin}: ${decision}`);
    const button = document.createElement('button');
    button.textContent = decision === 'allowed' ? 'Revoke' : 'Forget';
    button.onclick = () => setSite(origin, decision === 'allowed' ? 'denied' : null);
    li.append(button);
    return li;
  }));
}

ext.storage.onChanged.addListener((changes, area) => {
  if (area === 'local' && changes[SITES_KEY]) listSites();
});
$('sizes').onchange = preview;
$('text').oninput = preview;
$('print').onclick = () => print().catch((e) => show(e.message));
listSites();
listPrinters().catch((e) => show(e.message));
