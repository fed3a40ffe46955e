// The page's feed (web/module/feed_offer.h): the browser's fetch() for the
// module's client, and the trusted metadata kept in the browser's storage
// (localStorage unless the caller gives another), one set per feed.

const kFeedFiles = ['root.json', 'timestamp.json', 'snapshot.json', 'targets.json'];
const kFeedStateFolder = '/tmp/corvane-feed';  // web/module/feed_offer.h's

// Emscripten 3.1.6's FS.rename over an existing file leaves the replaced
// file in its table of names: once the new one is removed, the old one is
// found again (a trusted timestamp come back from the dead). The name is
// let go of first; the module's files live in memory, and are kept for
// good only by corvaneFeedKeep, so nothing is lost between the two steps.
const corvaneRename = FS.rename;
FS.rename = function (from, to) {
    if (from !== to && FS.analyzePath(from).exists && FS.analyzePath(to).exists) FS.unlink(to);
    return corvaneRename(from, to);
};

function corvaneFeedStore(given) {
    if (given) return given;
    return typeof localStorage !== 'undefined' ? localStorage : null;
}

function corvaneFeedKey(feedUrl, file) {
    return 'corvane-feed ' + feedUrl + ' ' + file;
}

function corvaneMalloced(bytes) {
    const ptr = _malloc(Math.max(1, bytes.length));
    HEAPU8.set(bytes, ptr);
    return ptr;
}

// 0 with the bytes, 1 not found, 2 longer than bound, 3 failed: a body is
// read no further than bound, and the whole fetch is given up after
// timeoutMs.
Module.corvaneFeedFetch = async function (url, bound, timeoutMs, bytesOut, sizeOut, reasonOut) {
    const fail = (kind, why) => {
        HEAP32[reasonOut >> 2] = corvaneMalloced(corvaneEncoder.encode(url + ': ' + why + '\0'));
        return kind;
    };
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), timeoutMs);
    try {
        const response = await fetch(url, { signal: abort.signal, cache: 'no-store', credentials: 'same-origin' });
        if (response.status === 404 || response.status === 410) return fail(1, 'not found (' + response.status + ')');
        if (!response.ok) return fail(3, 'cannot fetch: the server answers ' + response.status);
        const stated = Number(response.headers.get('content-length'));
        const tooLong = 'longer than the ' + bound + ' bytes it may have';
        if (stated > bound) {
            abort.abort();
            return fail(2, tooLong);
        }
        const reader = response.body.getReader();
        const chunks = [];
        let length = 0;
        for (;;) {
            const { done, value } = await reader.read();
            if (done) break;
            length += value.length;
            if (length > bound) {
                abort.abort();
                return fail(2, tooLong);
            }
            chunks.push(value);
        }
        const body = new Uint8Array(length);
        let at = 0;
        for (const chunk of chunks) {
            body.set(chunk, at);
            at += chunk.length;
        }
        HEAP32[bytesOut >> 2] = corvaneMalloced(body);
        HEAP32[sizeOut >> 2] = length;
        return 0;
    } catch (e) {
        if (abort.signal.aborted) return fail(3, 'cannot fetch: no answer within ' + timeoutMs / 1000 + ' s');
        return fail(3, 'cannot fetch: ' + (e && e.message ? e.message : String(e)));
    } finally {
        clearTimeout(timer);
    }
};

function corvaneFeedLoad(store, feedUrl) {
    FS.mkdirTree(kFeedStateFolder);
    for (const file of kFeedFiles) {
        const path = kFeedStateFolder + '/' + file;
        const text = store ? store.getItem(corvaneFeedKey(feedUrl, file)) : null;
        if (text !== null && text !== undefined) FS.writeFile(path, text);
        else if (FS.analyzePath(path).exists) FS.unlink(path);
    }
}

// What the client left in its folder, which it writes only once every
// check passed, is what the browser keeps.
function corvaneFeedKeep(store, feedUrl) {
    if (!store) return;
    for (const file of kFeedFiles) {
        const path = kFeedStateFolder + '/' + file;
        const key = corvaneFeedKey(feedUrl, file);
        if (FS.analyzePath(path).exists) store.setItem(key, FS.readFile(path, { encoding: 'utf8' }));
        else store.removeItem(key);
    }
}

// options: {feedUrl, root (the text of the page's root.json), board,
// held (the version the controller holds, or ''), store}.
Module.newestFirmware = async function (options) {
    if (corvaneBusy) return corvaneOutcome('', kBusy, 'another call on a controller is still running');
    corvaneBusy = true;
    const store = corvaneFeedStore(options.store);
    const feedUrl = String(options.feedUrl).replace(/\/+$/, '');
    try {
        corvaneFeedLoad(store, feedUrl);
        // The texts stay in the module's memory until the call is over: it
        // waits on fetches in between.
        const texts = [feedUrl, options.root, options.held || ''].map((t) => corvaneEncoder.encode(String(t)));
        const ptrs = texts.map(corvaneMalloced);
        let text;
        try {
            text = await ccall('corvane_feed_newest', 'string', Array(7).fill('number'),
                               [ptrs[0], texts[0].length, ptrs[1], texts[1].length, options.board | 0, ptrs[2],
                                texts[2].length], { async: true });
        } finally {
            ptrs.forEach((ptr) => _free(ptr));
        }
        corvaneFeedKeep(store, feedUrl);
        return corvaneAnswer(text);
    } finally {
        corvaneBusy = false;
    }
};
