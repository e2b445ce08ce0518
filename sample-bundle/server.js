// The Quillet sample bundle: a small web application served by Node's
// standard library alone. Quillet starts it with HOSTNAME, PORT,
// QUILLET_HOME and QUILLET_BUNDLE_VERSION set and waits until /api/health
// names this application and this bundle version.
'use strict';

const http = require('http');
const fs = require('fs');
const path = require('path');

const HOST = process.env.HOSTNAME || '127.0.0.1';
const PORT = Number(process.env.PORT || 47291);
const VERSION = process.env.QUILLET_BUNDLE_VERSION || readVersionFile();
const PUBLIC_DIR = path.join(__dirname, 'public');

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.json': 'application/json; charset=utf-8',
  '.ico': 'image/x-icon',
};

function readVersionFile() {
  try {
    return fs.readFileSync(path.join(__dirname, 'version'), 'utf8').trim();
  } catch {
    return null;
  }
}

function send(res, status, type, body, headOnly) {
  res.writeHead(status, {
    'Content-Type': type,
    'Content-Length': Buffer.byteLength(body),
    'Cache-Control': 'no-store',
    'X-Content-Type-Options': 'nosniff',
  });
  res.end(headOnly ? undefined : body);
}

function sendJson(res, status, value, headOnly) {
  send(res, status, 'application/json; charset=utf-8', JSON.stringify(value), headOnly);
}

// Maps a URL path to a file under public/, or null when it would leave it.
function resolvePublic(urlPath) {
  let decoded;
  try {
    decoded = decodeURIComponent(urlPath);
  } catch {
    return null;
  }
  if (decoded.includes('\0')) return null;
  const relative = decoded === '/' ? 'index.html' : decoded.replace(/^\/+/, '');
  const file = path.resolve(PUBLIC_DIR, relative);
  if (file !== PUBLIC_DIR && !file.startsWith(PUBLIC_DIR + path.sep)) return null;
  return file;
}

function serveFile(req, res, urlPath) {
  const file = resolvePublic(urlPath);
  if (!file) return send(res, 404, 'text/plain; charset=utf-8', 'Not found\n');
  fs.readFile(file, (error, data) => {
    if (error) return send(res, 404, 'text/plain; charset=utf-8', 'Not found\n');
    const type = CONTENT_TYPES[path.extname(file).toLowerCase()] || 'application/octet-stream';
    res.writeHead(200, {
      'Content-Type': type,
      'Content-Length': data.length,
      'Cache-Control': 'no-store',
      'X-Content-Type-Options': 'nosniff',
    });
    res.end(req.method === 'HEAD' ? undefined : data);
  });
}

const server = http.createServer((req, res) => {
  const headOnly = req.method === 'HEAD';
  if (req.method !== 'GET' && !headOnly) {
    res.setHeader('Allow', 'GET, HEAD');
    return send(res, 405, 'text/plain; charset=utf-8', 'Method not allowed\n');
  }
  const urlPath = new URL(req.url, 'http://localhost').pathname;
  if (urlPath === '/api/health') {
    return sendJson(res, 200, { data: { app: 'quillet', bundleVersion: VERSION } }, headOnly);
  }
  if (urlPath.startsWith('/api/')) {
    return sendJson(res, 404, { error: 'not found' }, headOnly);
  }
  serveFile(req, res, urlPath);
});

server.on('error', (error) => {
  console.error(`sample bundle: ${error.message}`);
  process.exit(1);
});

server.listen(PORT, HOST, () => {
  console.log(`sample bundle v${VERSION} listening on http://${HOST}:${PORT}`);
});

// Quillet ends the server by closing its standard input; a plain SIGTERM
// (for example from a terminal) ends it as well.
process.on('SIGTERM', () => server.close(() => process.exit(0)));
