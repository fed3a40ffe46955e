// The module's reports, CRC-32 and SHA-256 against known values and against
// the emulator's bootloader, which decodes with the host's own codec.
'use strict';

const assert = require('node:assert/strict');
const { describe, test, before } = require('node:test');
const { FakeDevice, modelDevice } = require('./fake_device');
const { loadModule, loadModel } = require('./fixtures');

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const report = (...head) => {
    const r = new Uint8Array(64);
    r.set(head);
    return r;
};

let m, model;
before(async () => {
    m = await loadModule();
    model = await loadModel();
});

describe('digests', () => {
    const text = (s) => new TextEncoder().encode(s);
    test('CRC-32 is zlib\'s', () => {
        for (const [input, crc] of [['', 0], ['123456789', 0xcbf43926], ['a', 0xe8b7be43]])
            assert.equal(m.testing.crc32(text(input)), crc, `crc32("${input}")`);
    });
    test('SHA-256 is FIPS 180\'s', () => {
        for (const [input, digest] of [
            ['', 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855'],
            ['abc', 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad'],
        ])
            assert.equal(m.testing.sha256(text(input)), digest, `sha256("${input}")`);
    });
});

describe('replies as the session reads them', () => {
    // Info reply flag set (0x81), seq 5, status ok; then the same spoiled.
    const cases = [
        ['an Info reply', report(0x81, 5, 0x00), { command: 1, seq: 5, status: 0 }],
        ['an erase progress reply', report(0x82, 9, 0x01, 0, 10, 0, 246, 0),
            { command: 2, seq: 9, status: 1, done: 10, total: 246 }],
        ['a request, no reply flag', report(0x01, 5, 0x00), null],
        ['an unknown command', report(0xff, 5, 0x00), null],
        ['an unknown status', report(0x81, 5, 0x7f), null],
        ['the reserved byte set', report(0x81, 5, 0x00, 0x01), null],
    ];
    for (const [name, bytes, expected] of cases)
        test(name, () => {
            const reply = m.testing.decodeReply(bytes);
            if (expected === null) assert.equal(reply, null);
            else for (const [k, v] of Object.entries(expected)) assert.equal(reply[k], v, k);
        });
});

describe('the session over WebHID', () => {
    test('sends Info as the host\'s codec makes it, and reads what the bootloader answers', async () => {
        model.start(2, 3, [1, 4, 2]);
        const device = modelDevice(model);
        const info = await m.deviceInfo(device);
        assert.equal(info.ok, true, info.message);
        // makeInfo(1): the command, the sequence number, then zeros.
        assert.equal(hex(device.sent[0]), hex(report(0x01, 0x01)));
        assert.deepEqual([info.protocol, info.board, info.held_version, info.app_valid], [2, 3, '1.4.2', true]);
        assert.equal(device.opened, true, 'deviceInfo opens the device and leaves it open');
    });

    test('a protocol 1 controller says neither board nor version', async () => {
        model.start(1, 3);
        const info = await m.deviceInfo(modelDevice(model));
        assert.equal(info.ok, true, info.message);
        assert.deepEqual([info.protocol, info.board, info.held_version], [1, null, null]);
    });

    const answering = (answer) => new FakeDevice((device, request) => answer(device, request));
    const failures = [
        ['a malformed reply is refused', (d, r) => d.reply(report(0x81, r[1], 0x00, 0xee)), 'garbled', 1],
        ['a silent controller is asked three times, then a timeout', () => {}, 'timeout', 3],
        ['a device unplugged at the handshake is gone', (d) => d.unplug(), 'gone', 1],
    ];
    for (const [name, answer, reason, requests] of failures)
        test(name, async () => {
            const device = answering(answer);
            const info = await m.deviceInfo(device);
            assert.equal(info.ok, false);
            assert.equal(info.reason, reason, info.message);
            assert.equal(device.sent.filter((r) => r[0] === 0x01).length, requests, 'Info requests sent');
        });

    // Replies given at once, in sendReport itself, before the host waits:
    // the bootloader's own reply to Info, after a spoiled one or alone.
    const spoiled = (seq) => report(0x81, seq, 0x00, 0xee);
    const link = [
        ['a reply that came before the host waited is kept', false, true],
        ['reports are read in the order they came', true, false],
    ];
    for (const [name, spoiledFirst, ok] of link)
        test(name, async () => {
            model.start(2, 1);
            const device = new FakeDevice(() => {});
            device.sendReport = async function (id, data) {
                const bytes = new Uint8Array(data);
                this.sent.push(bytes);
                if (spoiledFirst) this.reply(spoiled(bytes[1]));
                model.handle(bytes);
                for (const r of model.takeReplies()) this.reply(r);
            };
            const info = await m.deviceInfo(device);
            assert.equal(info.ok, ok, info.message);
            if (!ok) assert.equal(info.reason, 'garbled');
        });

    test('a device that will not open is named with access', async () => {
        const device = answering(() => {});
        device.open = async () => {
            throw new Error('permission denied');
        };
        const info = await m.deviceInfo(device);
        assert.deepEqual([info.ok, info.reason, info.reason_code], [false, 'access', 3]);
        assert.match(info.message, /cannot be opened: permission denied/);
    });
});
