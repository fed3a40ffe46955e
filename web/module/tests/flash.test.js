// flash() against the emulator's bootloader: the tools' order, the checks
// before the erase, and a device unplugged mid-flash.
'use strict';

const assert = require('node:assert/strict');
const { describe, test, before, after } = require('node:test');
const { modelDevice } = require('./fake_device');
const { loadModule, loadModel, workshop, image } = require('./fixtures');

const kAppSize = 246 * 64;
let m, model, w, app;

// The application region a file of `app` at 0 leaves: the rest erased.
function region(bytes) {
    const r = new Uint8Array(kAppSize).fill(0xff);
    r.set(bytes);
    return r;
}

async function flashed(device, options = {}) {
    const stages = [];
    const result = await m.flash(device, options, (stage, done, total) => {
        if (stages[stages.length - 1] !== stage) stages.push(stage);
        assert.ok(done <= total, `${stage}: ${done} of ${total}`);
    });
    return { result, stages };
}

before(async () => {
    m = await loadModule();
    model = await loadModel();
    w = workshop();
    w.keygen('vendor');
    app = image(3000);
    w.write('app.bin', app);
    w.mtp('pack', 'app.bin', '-o', 'board1.mtp', '--version', '1.2.0', '--board', '1', '--sign', 'vendor.key', '-q');
    m.setTrustedKeys([w.text('vendor.pub')]);
});
after(() => w.remove());

describe('a flash', () => {
    before(() => assert.equal(m.checkFile(w.read('board1.mtp'), 'board1.mtp').ok, true));

    test('erases, programs, verifies and starts; the flash holds the file and its version', async () => {
        model.start(2, 1);
        const device = modelDevice(model);
        const { result, stages } = await flashed(device);
        assert.equal(result.ok, true, result.message);
        assert.deepEqual(stages, ['erase', 'program', 'verify', 'start']);
        assert.deepEqual(model.flash(), region(app));
        assert.equal(device.unplugged, true, 'the controller left its bootloader');
        // Back in the bootloader, it holds the version the verify gave it.
        const again = await m.deviceInfo(modelDevice(model));
        assert.equal(again.held_version, '1.2.0', again.message);
    });

    test('a protocol 1 controller is verified by CRC-32', async () => {
        model.start(1, 1);
        const { result } = await flashed(modelDevice(model));
        assert.equal(result.ok, true, result.message);
        assert.deepEqual(model.flash(), region(app));
    });

    const refused = [
        ['for another board', [2, 2, null], 'wrong-board', /board 1, this controller is board 2: nothing was erased/],
        ['older than the controller holds', [2, 1, [2, 0, 0]], 'older-firmware', /1\.2\.0 is older than the 2\.0\.0/],
    ];
    for (const [name, [protocol, board, held], reason, why] of refused)
        test(`refused before the erase: a file ${name}`, async () => {
            model.start(protocol, board, held);
            const before = model.flash();
            const device = modelDevice(model);
            const { result, stages } = await flashed(device);
            assert.deepEqual([result.ok, result.stage, result.reason], [false, 'check', reason], result.message);
            assert.match(result.message, why);
            assert.equal(result.leaves, 'the controller is as it was');
            assert.deepEqual(stages, []);
            assert.deepEqual(model.flash(), before, 'the flash is unchanged');
            assert.equal(device.sent.some((r) => r[0] === 0x02), false, 'no erase was sent');
        });

    test('an older file goes on when allowed', async () => {
        model.start(2, 1, [2, 0, 0]);
        const { result } = await flashed(modelDevice(model), { allowOlder: true });
        assert.equal(result.ok, true, result.message);
        assert.deepEqual(model.flash(), region(app));
    });

    test('unplugged mid-program: gone, erased and partly programmed; flashed whole after the re-plug', async () => {
        model.start(2, 1);
        const dataSent = (device) => device.sent.filter((r) => r[0] === 0x04).length;
        const cut = modelDevice(model, (report, n) => report[0] === 0x04 && n > 20);
        const { result } = await flashed(cut);
        assert.deepEqual([result.ok, result.stage, result.reason, result.reason_code], [false, 'program', 'gone', 5]);
        assert.equal(result.leaves, 'the controller is erased and partly programmed: flash it again');
        assert.ok(dataSent(cut) > 0);
        const replugged = modelDevice(model);
        const again = await flashed(replugged);
        assert.equal(again.result.ok, true, again.result.message);
        assert.deepEqual(model.flash(), region(app));
    });

    test('one call on a controller at a time: a second, made while a flash waits, is refused', async () => {
        model.start(2, 1);
        const device = modelDevice(model);
        let ask;
        const second = new Promise((resolve) => { ask = resolve; });
        const first = m.flash(device, {}, () => {
            const answer = ask;
            ask = null;
            if (answer) setTimeout(() => answer(m.deviceInfo(device)), 0);
        });
        const refused = await second;
        assert.deepEqual([refused.ok, refused.reason, refused.reason_code], [false, 'busy', 15]);
        assert.equal((await first).ok, true);
    });
});

describe('what is flashed is what was checked', () => {
    test('a file checked while a flash runs changes nothing of that flash', async () => {
        assert.equal(m.checkFile(w.read('board1.mtp'), 'board1.mtp').ok, true);
        model.start(2, 1);
        const junk = new Uint8Array(10);
        let during = null;
        const result = await m.flash(modelDevice(model), {}, (stage) => {
            if (stage === 'program' && !during)
                during = new Promise((resolve) => setTimeout(() => resolve(m.checkFile(junk, 'junk.mtp')), 0));
        });
        assert.equal((await during).reason, 'bad-file');
        assert.equal(result.ok, true, result.message);
        assert.deepEqual(model.flash(), region(app));
    });

    test('a file refused after one accepted leaves nothing to flash', async () => {
        assert.equal(m.checkFile(w.read('board1.mtp'), 'board1.mtp').ok, true);
        assert.equal(m.checkFile(new Uint8Array(10), 'junk.mtp').ok, false);
        model.start(2, 1);
        const { result } = await flashed(modelDevice(model));
        assert.deepEqual([result.ok, result.stage, result.reason], [false, 'check', 'no-image']);
    });
});
