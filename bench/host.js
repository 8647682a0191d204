// A minimal native messaging host in Node.js, as a user would write one: answers each framed
// request with the ping reply until the input ends.
'use strict';

let pending = Buffer.alloc(0);
process.stdin.on('data', (chunk) => {
  pending = Buffer.concat([pending, chunk]);
  while (pending.length >= 4) {
    const n = pending.readUInt32LE(0);
    if (pending.length < 4 + n) break;
    const request = JSON.parse(pending.subarray(4, 4 + n).toString() || 'null') || {};
    pending = pending.subarray(4 + n);
    const body = Buffer.from(JSON.stringify({
      arch: 'amd64', id: request.id ?? '', ok: true, os: 'linux', protocol: 1, version: '0.3.0',
    }));
    const head = Buffer.alloc(4);
    head.writeUInt32LE(body.length, 0);
    process.stdout.write(Buffer.concat([head, body]));
  }
});
