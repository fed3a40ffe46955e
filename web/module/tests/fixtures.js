// What the module's node tests share: the module and the bootloader model
// loaded from the build, and .mtp files and keys made by corvane-mtp.
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

function need(name) {
    const value = process.env[name];
    if (!value) throw new Error(`${name} is not set: run these tests through ctest`);
    return value;
}

async function loadModule() {
    return require(need('CORVANE_FLASH_JS'))();
}

async function loadModel() {
    const m = await require(need('CORVANE_BOOTLOADER_MODEL_JS'))();
    const report = m._malloc(64);
    return {
        // A new controller; held: [major, minor, patch] of a verified application.
        start(protocol, board, held) {
            const [a, b, c] = held || [-1, 0, 0];
            if (m._model_start(protocol, board, a, b, c) !== 1) throw new Error('the model could not keep the version');
        },
        handle(bytes) {
            m.HEAPU8.set(bytes.subarray(0, 64), report);
            return m._model_handle(report);
        },
        takeReplies() {
            const replies = [];
            for (let i = 0; i < m._model_replies(); ++i) {
                const at = m._model_reply(i);
                replies.push(m.HEAPU8.slice(at, at + 64));
            }
            return replies;
        },
        flash() {
            const at = m._model_flash();
            return m.HEAPU8.slice(at, at + 246 * 64);
        },
    };
}

// A folder of keys and files: mtp(args) runs corvane-mtp in it.
function workshop() {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-web-'));
    const mtp = (...args) => execFileSync(need('CORVANE_MTP'), args, { cwd: dir, encoding: 'utf8' });
    return {
        dir,
        mtp,
        read: (name) => new Uint8Array(fs.readFileSync(path.join(dir, name))),
        text: (name) => fs.readFileSync(path.join(dir, name), 'utf8'),
        write: (name, bytes) => fs.writeFileSync(path.join(dir, name), bytes),
        keygen(name) {
            mtp('keygen', '--no-passphrase', '-q', name);
        },
        remove: () => fs.rmSync(dir, { recursive: true, force: true }),
    };
}

// Bytes that look like no file in particular.
function image(size, seed = 7) {
    const bytes = new Uint8Array(size);
    let x = seed;
    for (let i = 0; i < size; ++i) {
        x = (x * 1103515245 + 12345) >>> 0;
        bytes[i] = x >>> 24;
    }
    return bytes;
}

module.exports = { loadModule, loadModel, workshop, image };
