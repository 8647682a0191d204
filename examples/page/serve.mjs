// Serves this folder (the sample page and label-helper.mjs) on http://127.0.0.1:PORT/, an origin
// the sample add-on's page bridge serves once the person allowed it; loopback only.
//
//   node examples/page/serve.mjs [PORT]    (default 8931; 0 picks a free port)
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const types = {'.html': 'text/html; charset=utf-8', '.mjs': 'text/javascript; charset=utf-8'};

// A server for the files of dir by their names alone (no subfolders, nothing outside dir).
export function pageServer(dir = here) {
  return http.createServer((req, res) => {
    const name = new URL(req.url, 'http://x').pathname.slice(1) || 'index.html';
    const file = path.join(dir, path.basename(name));
    const type = types[path.extname(file)];
    if (name.includes('/') || !type || !fs.existsSync(file)) {
      res.writeHead(404).end('not found');
      return;
    }
    res.writeHead(200, {'content-type': type, 'cache-control': 'no-store'});
    fs.createReadStream(file).pipe(res);
  });
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const server = pageServer();
  server.listen(Number(process.argv[2] ?? 8931), '127.0.0.1', () => {
    console.log(`the sample page: http://127.0.0.1:${server.address().port}/`);
  });
}
