// The page's calls on a CorvaneFlash instance (docs/browser-module.md), and
// the WebHID link the module's transport talks over. Every check and every
// report is the module's (the project's C++); this file only carries bytes
// between WebHID and the module, and turns the module's JSON into objects.

// Kinds api.js gives itself, as ispdll.h numbers them.
const kAccess = 3;  // ISP_ERR_ACCESS: the device would not open
const kBusy = 15;   // ISP_ERR_BUSY: a call on a device still runs

const kReportSize = 64;

function hidOfNavigator() {
    return typeof navigator !== 'undefined' && navigator.hid ? navigator.hid : null;
}

// One device's reports while a call runs: queued in the order they came,
// none dropped; gone for good once the device is disconnected or a write
// to it fails.
class CorvaneLink {
    constructor(device, onProgress) {
        this.device = device;
        this.onProgress = onProgress;
        this.queue = [];
        this.waiter = null;
        this.gone = false;
        this.pending = [];
        this.onReport = (event) => {
            const d = event.data;
            this.queue.push(new Uint8Array(d.buffer.slice(d.byteOffset, d.byteOffset + d.byteLength)));
            if (this.waiter) this.waiter();
        };
        this.onDisconnect = (event) => {
            if (event.device !== device) return;
            this.gone = true;
            if (this.waiter) this.waiter();
        };
        device.addEventListener('inputreport', this.onReport);
        const hid = hidOfNavigator();
        if (hid) hid.addEventListener('disconnect', this.onDisconnect);
    }

    close() {
        this.device.removeEventListener('inputreport', this.onReport);
        const hid = hidOfNavigator();
        if (hid) hid.removeEventListener('disconnect', this.onDisconnect);
    }

    name() {
        return this.device.productName || 'WebHID';
    }

    // Reports handed to WebHID whose sendReport has not settled yet. The
    // browser writes them in the order they were handed over, so a send
    // need not wait for the one before it: up to `most` are under way
    // (as many as the module's transport says the link's latency needs),
    // as a hidraw write returns once the kernel has the report. A write
    // that fails makes the link gone for every later call.
    inFlight() {
        return this.pending.length;
    }

    // 0 handed over without waiting, 3 when `most` are under way (wait
    // with send()), 2 gone.
    trySend(bytes, most) {
        if (this.gone) return 2;
        if (this.pending.length >= most) return 3;
        const sent = this.device.sendReport(0, bytes).then(() => 0, () => {
            this.gone = true;
            if (this.waiter) this.waiter();
            return 2;
        });
        this.pending.push(sent);
        sent.then(() => {
            this.pending.splice(this.pending.indexOf(sent), 1);
        });
        return 0;
    }

    // 0 sent, 1 not taken within timeoutMs (it may still go out), 2 gone:
    // waits until the oldest report under way has gone out, then hands
    // this one over.
    async send(bytes, most, timeoutMs) {
        if (this.gone) return 2;
        let timer;
        const late = new Promise((resolve) => { timer = setTimeout(() => resolve(1), timeoutMs); });
        while (!this.gone && this.pending.length >= most) {
            const answer = await Promise.race([this.pending[0], late]);
            if (answer === 1) {
                clearTimeout(timer);
                return 1;
            }
        }
        clearTimeout(timer);
        return this.trySend(bytes, most);
    }

    // 0 with the oldest queued report copied to ptr, else 1 (none yet) or
    // 2 (none will come).
    take(ptr, size) {
        if (this.queue.length > 0) {
            const report = this.queue.shift();
            HEAPU8.fill(0, ptr, ptr + size);
            HEAPU8.set(report.subarray(0, Math.min(size, report.length)), ptr);
            return 0;
        }
        return this.gone ? 2 : 1;
    }

    receive(ptr, size, timeoutMs) {
        return new Promise((resolve) => {
            const settle = () => {
                clearTimeout(timer);
                this.waiter = null;
                resolve(this.take(ptr, size));
            };
            const timer = setTimeout(settle, timeoutMs);
            this.waiter = settle;
        });
    }

    progress(stage, done, total) {
        if (!this.onProgress) return;
        try {
            this.onProgress(stage, done, total);
        } catch (e) {
            // The page's own fault; the flash goes on.
        }
    }
}

function corvaneAnswer(text) {
    return JSON.parse(text);
}

// The module's synchronous entries are called directly, not through
// ccall: while a flash waits on WebHID (its stack put aside by Asyncify)
// ccall would only queue them behind it. None of them ever waits.
function corvaneDocument(ptr) {
    return corvaneAnswer(UTF8ToString(ptr));
}

// Copies bytes into the module's memory for one call: call(ptr, length).
function corvaneWithBytes(bytes, call) {
    const ptr = _malloc(Math.max(1, bytes.length));
    try {
        HEAPU8.set(bytes, ptr);
        return call(ptr, bytes.length);
    } finally {
        _free(ptr);
    }
}

const corvaneEncoder = new TextEncoder();

function corvaneWithText(text, call) {
    return corvaneWithBytes(corvaneEncoder.encode(String(text)), call);
}

function corvaneOutcome(stage, code, message) {
    return corvaneWithText(stage, (s, sLength) => corvaneWithText(message, (m, mLength) =>
        corvaneDocument(_corvane_outcome(s, sLength, code, m, mLength))));
}

let corvaneBusy = false;

// Runs an async entry of the module with the device as its link; one at a
// time, since the module's stack is suspended while it waits.
async function corvaneOnDevice(device, stage, onProgress, entry, args) {
    if (corvaneBusy) return corvaneOutcome(stage, kBusy, 'another call on a controller is still running');
    corvaneBusy = true;
    try {
        if (!device.opened) {
            try {
                await device.open();
            } catch (e) {
                const why = e && e.message ? e.message : String(e);
                return corvaneOutcome(stage, kAccess, 'the controller cannot be opened: ' + why);
            }
        }
        const link = new CorvaneLink(device, onProgress);
        Module.corvaneLink = link;
        try {
            const text = await ccall(entry, 'string', args.map(() => 'number'), args, { async: true });
            return corvaneAnswer(text);
        } finally {
            link.close();
            Module.corvaneLink = null;
        }
    } finally {
        corvaneBusy = false;
    }
}

// texts: the .pub files' texts; revoked: the text of the folder's
// `revoked` list, null or left out when it has none.
Module.setTrustedKeys = function (texts, revoked) {
    _corvane_keys_clear();
    for (const text of texts) corvaneWithText(text, (ptr, length) => _corvane_keys_add(ptr, length));
    if (revoked !== undefined && revoked !== null)
        corvaneWithText(revoked, (ptr, length) => _corvane_keys_revoked(ptr, length));
    return corvaneDocument(_corvane_keys_set());
};

Module.checkFile = function (bytes, name) {
    const data = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
    return corvaneWithBytes(data, (ptr, length) => corvaneWithText(name, (n, nLength) =>
        corvaneDocument(_corvane_check_file(ptr, length, n, nLength))));
};

Module.deviceInfo = function (device) {
    return corvaneOnDevice(device, '', null, 'corvane_device_info', []);
};

Module.flash = function (device, options, onProgress) {
    const allowOlder = options && options.allowOlder ? 1 : 0;
    return corvaneOnDevice(device, 'connect', onProgress || null, 'corvane_flash', [allowOlder]);
};

// The pure helpers the module's tests compare with known values.
Module.testing = {
    crc32(bytes) {
        return corvaneWithBytes(bytes, (ptr, length) => _corvane_crc32(ptr, length)) >>> 0;
    },
    sha256(bytes) {
        return corvaneWithBytes(bytes, (ptr, length) => UTF8ToString(_corvane_sha256(ptr, length)));
    },
    decodeReply(report) {
        const raw = new Uint8Array(kReportSize);
        raw.set(report.subarray(0, kReportSize));
        return corvaneWithBytes(raw, (ptr) => corvaneDocument(_corvane_decode_reply(ptr)));
    },
};
