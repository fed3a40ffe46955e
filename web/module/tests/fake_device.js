// WebHID as the module's node tests need it, and never anywhere else: a
// navigator.hid that tells of disconnects, and devices that take output
// reports and answer with input reports, in the order a device sends them.
'use strict';

class FakeHid extends EventTarget {}

const hid = new FakeHid();
Object.defineProperty(globalThis, 'navigator', { value: { hid }, configurable: true, writable: true });

class FakeDevice extends EventTarget {
    // answer(device, report) is called with each report the host sends.
    constructor(answer) {
        super();
        this.answer = answer;
        this.opened = false;
        this.unplugged = false;
        this.sent = [];
        this.productName = 'Tessaro bootloader (test)';
    }

    async open() {
        if (this.unplugged) throw new Error('the device is gone');
        this.opened = true;
    }

    async sendReport(reportId, data) {
        if (this.unplugged || !this.opened) throw new Error('Failed to write the report.');
        if (reportId !== 0) throw new Error('the controller has no numbered reports');
        const report = new Uint8Array(data);
        this.sent.push(report);
        setTimeout(() => this.answer(this, report), 0);
    }

    // An input report, as WebHID delivers it.
    reply(bytes) {
        if (this.unplugged) return;
        const event = new Event('inputreport');
        event.device = this;
        event.reportId = 0;
        event.data = new DataView(Uint8Array.from(bytes).buffer);
        this.dispatchEvent(event);
    }

    unplug() {
        if (this.unplugged) return;
        this.unplugged = true;
        this.opened = false;
        const event = new Event('disconnect');
        event.device = this;
        hid.dispatchEvent(event);
    }
}

// A device whose every report goes to the emulator's bootloader (the model
// module): its replies come back as input reports, and it detaches when
// the bootloader leaves for the application. cutAt(report, n) says, for the
// n-th report sent (from 1), whether the device is unplugged instead.
function modelDevice(model, cutAt = () => false) {
    return new FakeDevice((device, report) => {
        if (cutAt(report, device.sent.length)) {
            device.unplug();
            return;
        }
        const next = model.handle(report);
        for (const reply of model.takeReplies()) device.reply(reply);
        if (next === 1) device.unplug();
    });
}

module.exports = { FakeDevice, modelDevice, hid };
