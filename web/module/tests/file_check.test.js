// checkFile and setTrustedKeys as the library's load: the format, CRCs,
// SHA-256 and signatures of files corvane-mtp made, against the page's keys.
'use strict';

const assert = require('node:assert/strict');
const { describe, test, before, after } = require('node:test');
const { loadModule, workshop, image } = require('./fixtures');

let m, w, host;
before(async () => {
    m = await loadModule();
    w = workshop();
    w.keygen('vendor');
    w.keygen('stranger');
    w.write('app.bin', image(1000));
    w.mtp('pack', 'app.bin', '-o', 'signed.mtp', '--version', '1.2.0', '--board', '1', '--sign', 'vendor.key', '-q');
    w.mtp('pack', 'app.bin', '-o', 'stranger.mtp', '--version', '1.2.0', '--sign', 'stranger.key', '-q');
    w.mtp('pack', 'app.bin', '-o', 'format1.mtp', '-a', '0x40', '-q');
    host = JSON.parse(w.mtp('info', '--json', 'signed.mtp'));
});
after(() => w.remove());

describe('trusted keys', () => {
    test('the page\'s keys are taken, each once', () => {
        const keys = m.setTrustedKeys([w.text('vendor.pub'), w.text('vendor.pub')]);
        assert.equal(keys.ok, true, keys.message);
        assert.deepEqual(keys.keys, [host.signatures[0].key_id]);
    });

    test('a text that is no key fails closed: every file is refused', () => {
        const keys = m.setTrustedKeys([w.text('vendor.pub'), w.text('vendor.key')]);
        assert.deepEqual([keys.ok, keys.reason], [false, 'untrusted']);
        assert.match(keys.message, /key 2: is a secret key/);
        const file = m.checkFile(w.read('signed.mtp'), 'signed.mtp');
        assert.deepEqual([file.ok, file.reason, file.reason_code], [false, 'untrusted', 18]);
        assert.match(file.message, /^signed\.mtp: cannot tell whether a trusted key signed it/);
    });
});

describe('files', () => {
    before(() => m.setTrustedKeys([w.text('vendor.pub')]));

    test('a format 2 file signed by a trusted key is accepted, read as the host reads it', () => {
        const file = m.checkFile(w.read('signed.mtp'), 'signed.mtp');
        assert.equal(file.ok, true, file.message);
        assert.deepEqual(
            [file.format, file.version, file.board, file.sha256, file.size, file.load_address, file.signers],
            [host.format_version, host.version, host.board, host.sha256, host.image_size, host.first_address,
                [host.signatures[0].key_id]]);
    });

    const spoiled = (at) => {
        const bytes = w.read('signed.mtp');
        bytes[at < 0 ? bytes.length + at : at] ^= 0x01;
        return bytes;
    };
    const refusals = [
        ['one byte of the image changed', () => spoiled(80 + 500), 'bad-file', /CRC|SHA-256/],
        ['one byte of the signature changed', () => spoiled(-1), 'bad-signature', /signature 1 .* does not hold/],
        ['signed by a key the page does not trust', () => w.read('stranger.mtp'), 'untrusted',
            /signed by no trusted key/],
        ['format 1, which carries no signature', () => w.read('format1.mtp'), 'untrusted',
            /format 1 file carries no signature/],
        ['no .mtp file at all', () => new TextEncoder().encode('hello'), 'bad-file', /truncated/],
    ];
    for (const [name, bytes, reason, why] of refusals)
        test(`refused: ${name}`, () => {
            const file = m.checkFile(bytes(), 'f.mtp');
            assert.deepEqual([file.ok, file.reason], [false, reason], file.message);
            assert.match(file.message, why);
            assert.match(file.message, /^f\.mtp: /, 'the reason names the file');
        });

    test('what the format 1 file says of itself is there though it is refused', () => {
        const file = m.checkFile(w.read('format1.mtp'), 'format1.mtp');
        assert.deepEqual([file.format, file.version, file.board, file.load_address, file.signers],
            [1, null, 0, 0x40, []]);
    });
});

describe('a revoked key', () => {
    let oldId, vendorId;
    before(() => {
        w.keygen('old');
        w.mtp('pack', 'app.bin', '-o', 'old.mtp', '--version', '1.2.0', '--sign', 'old.key', '-q');
        w.mtp('pack', 'app.bin', '-o', 'both.mtp', '--version', '1.2.0', '--sign', 'old.key', '-q');
        w.mtp('sign', 'both.mtp', '--key', 'vendor.key');
        oldId = JSON.parse(w.mtp('info', '--json', 'old.mtp')).signatures[0].key_id;
        vendorId = host.signatures[0].key_id;
    });

    test('a file signed only by a key the page\'s list revokes is refused with the tools\' reason', () => {
        const keys = m.setTrustedKeys([w.text('vendor.pub'), w.text('old.pub')], `# retired\r\n\n  ${oldId}  # old\n`);
        assert.equal(keys.ok, true, keys.message);
        assert.deepEqual([keys.keys, keys.revoked], [[vendorId], [oldId]]);
        const file = m.checkFile(w.read('old.mtp'), 'old.mtp');
        assert.deepEqual([file.ok, file.reason, file.signers], [false, 'untrusted', []]);
        assert.equal(file.message, `old.mtp: signed by a revoked key and by no trusted key that is not: key ${oldId} ` +
            'is revoked by this page\'s revoked list');
        const both = m.checkFile(w.read('both.mtp'), 'both.mtp');
        assert.equal(both.ok, true, both.message);
        assert.deepEqual(both.signers, [vendorId], 'the revoked key is no signer');
    });

    test('a revoked list that is no list fails closed: every file is refused', () => {
        const keys = m.setTrustedKeys([w.text('vendor.pub')], 'vendor\n');
        assert.deepEqual([keys.ok, keys.reason], [false, 'untrusted']);
        assert.match(keys.message, /^revocation list this page's revoked list: /);
        const file = m.checkFile(w.read('signed.mtp'), 'signed.mtp');
        assert.deepEqual([file.ok, file.reason], [false, 'untrusted']);
    });
});
