// newestFirmware(): the feed's client compiled into the module, reading a
// feed corvane-mtp made from a loopback HTTP server this test starts, as
// the page reads the feed on its own origin; then the file's own check
// and the flash of an opened file.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { describe, test, before, after } = require('node:test');
const { modelDevice } = require('./fake_device');
const { loadModule, loadModel, workshop, image } = require('./fixtures');

const kAppSize = 246 * 64;
let m, model, w, server, origin;
// path -> (response) => void: how the server answers a file instead of
// serving it (a tampered document, an endless body).
const answers = new Map();

// The browser's storage, as localStorage's calls.
class Store {
    constructor() { this.items = new Map(); }
    getItem(key) { return this.items.has(key) ? this.items.get(key) : null; }
    setItem(key, value) { this.items.set(key, String(value)); }
    removeItem(key) { this.items.delete(key); }
    copy() { return new Map(this.items); }
}

const keyArgs = ['--targets-key', 'targets.key', '--snapshot-key', 'snapshot.key', '--timestamp-key', 'timestamp.key'];

function release(feed, name, version, board, signer = 'vendor.key', seed = 1) {
    w.write(name + '.bin', image(3000, seed));
    w.mtp('pack', name + '.bin', '-o', name + '.mtp', '--version', version, '--board', String(board), '--sign',
          signer, '-q');
    w.mtp('feed', 'add', feed, name + '.mtp', '-q', ...keyArgs);
}

function createFeed(feed, ...expires) {
    w.mtp('feed', 'create', feed, '-q', '--root-key', 'root.key', '--targets-key', 'targets.pub', '--snapshot-key',
          'snapshot.pub', '--timestamp-key', 'timestamp.pub', ...expires);
}

function newest(feed, store, board, held) {
    return m.newestFirmware({ feedUrl: `${origin}/${feed}/`, root: w.text(`${feed}/metadata/1.root.json`), board,
                              held, store });
}

before(async () => {
    m = await loadModule();
    model = await loadModel();
    w = workshop();
    for (const key of ['root', 'targets', 'snapshot', 'timestamp', 'vendor', 'stranger']) w.keygen(key);
    createFeed('feed');
    release('feed', 'pad-1.2.0', '1.2.0', 1, 'vendor.key', 1);
    release('feed', 'pad-1.3.0', '1.3.0', 1, 'vendor.key', 2);
    release('feed', 'stick-2.0.0', '2.0.0', 2, 'vendor.key', 3);
    release('feed', 'strange-1.0.0', '1.0.0', 4, 'stranger.key', 4);
    m.setTrustedKeys([w.text('vendor.pub')]);
    server = http.createServer((request, response) => {
        const name = decodeURIComponent(new URL(request.url, 'http://x').pathname);
        if (answers.has(name)) return answers.get(name)(response);
        fs.readFile(path.join(w.dir, name), (error, bytes) => {
            response.writeHead(error ? 404 : 200);
            response.end(error ? '' : bytes);
        });
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    origin = `http://127.0.0.1:${server.address().port}`;
});
after(() => {
    server.close();
    w.remove();
});

describe('the newest firmware for a controller', () => {
    const store = new Store();

    test('is found for its board, checked, kept and flashed as an opened file', async () => {
        const found = await newest('feed', store, 1, '1.2.0');
        assert.equal(found.ok, true, found.message);
        assert.deepEqual([found.up_to_date, found.target.version, found.target.board], [false, '1.3.0', 1]);
        assert.deepEqual([found.file.ok, found.file.version, found.file.board], [true, '1.3.0', 1]);
        for (const file of ['root.json', 'timestamp.json', 'snapshot.json', 'targets.json'])
            assert.ok(store.getItem(`corvane-feed ${origin}/feed ${file}`), `${file} is kept`);

        model.start(2, 1, [1, 2, 0]);
        const flashed = await m.flash(modelDevice(model), {});
        assert.equal(flashed.ok, true, flashed.message);
        const region = new Uint8Array(kAppSize).fill(0xff);
        region.set(image(3000, 2));
        assert.deepEqual(model.flash(), region);
    });

    const offers = [
        ['another board is offered its own', 2, '', { ok: true, version: '2.0.0', up_to_date: false }],
        ['a controller with the newest is up to date', 1, '1.3.0', { ok: true, version: null, up_to_date: true }],
        ['a board the feed has nothing for', 3, '', { ok: false, version: null, up_to_date: false },
            /no firmware/],
        ['a target signed by a key the page does not trust', 4, '',
            { ok: false, version: '1.0.0', up_to_date: false }, /trusted key/],
    ];
    for (const [name, board, held, want, message] of offers) {
        test(name, async () => {
            const got = await newest('feed', store, board, held);
            assert.deepEqual({ ok: got.ok, version: got.target ? got.target.version : null,
                               up_to_date: got.up_to_date }, want, got.message);
            if (message) assert.match(got.message, message);
            // Nothing refused is left to flash.
            if (!got.ok) assert.equal((await m.flash(modelDevice(model), {})).reason, 'no-image');
        });
    }
});

describe('a feed that fails a check', () => {
    test('a tampered targets document is refused and the trusted metadata stays; the release then follows',
         async () => {
        const store = new Store();
        assert.equal((await newest('feed', store, 1, '')).ok, true);
        const before = store.copy();
        release('feed', 'pad-1.4.0', '1.4.0', 1, 'vendor.key', 5);
        const targets = fs.readdirSync(path.join(w.dir, 'feed/metadata')).filter((f) => /^\d+\.targets\.json$/.test(f))
            .sort((a, b) => parseInt(b) - parseInt(a))[0];
        const tampered = w.text(`feed/metadata/${targets}`).replace('"1.4.0"', '"1.4.1"');
        answers.set(`/feed/metadata/${targets}`, (response) => response.end(tampered));
        try {
            const got = await newest('feed', store, 1, '');
            assert.equal(got.ok, false);
            assert.match(got.message, new RegExp(`the feed: ${targets.replace('.', '\\.')}: `));
            assert.deepEqual(store.copy(), before);
        } finally {
            answers.clear();
        }
        const got = await newest('feed', store, 1, '');
        assert.deepEqual([got.ok, got.target.version], [true, '1.4.0'], got.message);
    });

    test('a target served without end is given up at its length', async () => {
        const stick = fs.readdirSync(path.join(w.dir, 'feed/targets')).find((f) => f.endsWith('.stick-2.0.0.mtp'));
        let closed;
        const gone = new Promise((resolve) => { closed = resolve; });
        answers.set(`/feed/targets/${stick}`, (response) => {
            const chunk = Buffer.alloc(4096, 0x5a);
            const more = () => {
                while (!response.destroyed && response.write(chunk));
            };
            response.on('drain', more);
            response.on('close', closed);
            more();
        });
        try {
            const got = await newest('feed', new Store(), 2, '');
            assert.equal(got.ok, false);
            assert.match(got.message, /stick-2\.0\.0\.mtp: length: longer than/);
            // The page hung up rather than read on.
            await gone;
        } finally {
            answers.clear();
        }
    });

    test('an expired timestamp is refused and nothing but the page\'s root is kept', async () => {
        createFeed('stale', '--expires', 'timestamp=0');
        release('stale', 'pad-1.2.0', '1.2.0', 1);
        const store = new Store();
        const got = await newest('stale', store, 1, '');
        assert.equal(got.ok, false);
        assert.match(got.message, /the feed: timestamp\.json: expired: /);
        assert.deepEqual([...store.items.keys()], [`corvane-feed ${origin}/stale root.json`]);
    });
});
