// The browser flasher's page: picks the controller over WebHID, checks a .mtp
// file and flashes it, all through the WebAssembly module (corvane-flash.js),
// which holds the protocol, the file reader and the trust checks. This file
// only shows what the module answers; it builds and reads no report itself.
//
// What a test waits on: #page's (the root's) data-state (loading, ready, no-webhid,
// no-module, no-keys) and each section's: #device (none, reading, ready,
// failed, gone, started), #file (none, checking, accepted, refused; and
// up-to-date when the feed has nothing newer for the controller), #flash
// (idle, flashing, flashed, failed) and each stage's lamp (pending, active,
// done, failed). A refusal or failure puts its reason word in data-reason.
(function () {
  'use strict';

  var VENDOR_ID = 0x04d9;
  var PRODUCT_ID = 0x8022;  // the bootloader
  var STAGES = ['erase', 'program', 'verify', 'start'];
  // How much of the bar each stage fills: programming takes most of the time.
  var WEIGHT = { erase: 0.1, program: 0.7, verify: 0.15, start: 0.05 };
  var RULE = '70-tessaro-bootloader.rules';

  var module = null;
  var device = null;      // the controller shown, an HIDDevice
  var deviceInfo = null;  // what it said of itself
  var deviceReady = false;
  // The feed's root, from keys.js: one character a byte of root.json, read
  // back as the UTF-8 text it is.
  var feedRoot = typeof CORVANE_FEED_ROOT === 'string' ?
    new TextDecoder().decode(Uint8Array.from(CORVANE_FEED_ROOT, function (c) { return c.charCodeAt(0); })) : null;
  var fetching = false;   // the feed is being read
  var fileAccepted = false;
  var flashing = false;
  var waiting = null;     // a controller that came while a flash was under way

  function $(id) { return document.getElementById(id); }

  function setState(id, state, reason) {
    var node = $(id);
    if (reason) node.setAttribute('data-reason', reason);
    else node.removeAttribute('data-reason');
    node.setAttribute('data-state', state);
  }

  // say(ID, TEXT[, RESULT]): the sentence, and for a failure its reason word
  // before it, as the tools print them.
  function say(id, text, result) {
    var node = $(id);
    node.textContent = '';
    node.classList.toggle('failure', !!result);
    if (result && result.reason) {
      var word = document.createElement('code');
      word.className = 'reason';
      word.textContent = result.reason;
      node.appendChild(word);
      node.appendChild(document.createTextNode(' '));
    }
    node.appendChild(document.createTextNode(text || ''));
  }

  function fail(id, result) {
    say(id + '-message', result.message || 'failed', result);
    setState(id, id === 'flash' ? 'failed' : (id === 'file' ? 'refused' : 'failed'), result.reason || 'error');
  }

  function versionText(v) { return v === null || v === undefined || v === '' ? 'none or unknown' : String(v); }
  function boardText(b) { return b === 0 ? 'any board (0)' : String(b); }

  function isController(d) { return d.vendorId === VENDOR_ID && d.productId === PRODUCT_ID; }

  function updateButtons() {
    $('pick').disabled = !module || flashing;
    $('flash-button').disabled = !(module && deviceReady && fileAccepted && !flashing && !fetching);
    $('feed-button').disabled = !(module && deviceReady && !flashing && !fetching);
  }

  // ---- the controller

  function showDevice(info) {
    // WebHID gives a device's name and ids, never its USB serial number.
    $('device-name').textContent = (device.productName || 'Tessaro bootloader') + ' (USB ' +
      device.vendorId.toString(16).padStart(4, '0') + ':' + device.productId.toString(16).padStart(4, '0') + ')';
    $('device-board').textContent = info.board === undefined || info.board === null ? 'unknown' : String(info.board);
    $('device-protocol').textContent = String(info.protocol);
    $('device-bootloader').textContent = info.bootloader === undefined ? '' : String(info.bootloader);
    $('device-version').textContent = versionText(info.held_version) +
      (info.app_valid ? ' (verified)' : ' (no verified application)');
    $('device-facts').hidden = false;
  }

  // A controller the module cannot open (reason access): on Linux, the udev
  // rule is what gives it to the user.
  function withRuleHint(info) {
    if (info.reason !== 'access') return info;
    if (navigator.userAgent.indexOf('Linux') < 0 || navigator.userAgent.indexOf('Android') >= 0) return info;
    var text = info.message.replace(/\.*$/, '') + '. On Linux the udev rule ' + RULE +
      ' (installed with corvane, or on its own from beside this page) gives access; plug the controller in again ' +
      'after installing it.';
    return Object.assign({}, info, { message: text });
  }

  function adopt(d) {
    if (flashing) { waiting = d; return Promise.resolve(); }
    device = d;
    deviceReady = false;
    $('device-facts').hidden = true;
    setState('device', 'reading');
    say('device-message', 'Reading the controller…');
    updateButtons();
    // The module opens the device itself, and names a refusal as access.
    return module.deviceInfo(d).then(function (info) {
      if (device !== d) return;  // another came meanwhile
      if (!info.ok) { fail('device', withRuleHint(info)); return; }
      showDevice(info);
      deviceInfo = info;
      deviceReady = true;
      say('device-message', 'Ready.');
      setState('device', 'ready');
    }, function (error) {
      if (device === d) fail('device', { reason: 'error', message: String(error) });
    }).then(updateButtons);
  }

  function pick() {
    navigator.hid.requestDevice({ filters: [{ vendorId: VENDOR_ID, productId: PRODUCT_ID }] }).then(function (list) {
      if (list.length) return adopt(list[0]);
    }, function (error) {
      fail('device', { reason: 'error', message: 'Choosing a controller failed: ' + error.message });
    });
  }

  function onConnect(event) {
    if (isController(event.device)) adopt(event.device);
  }

  function onDisconnect(event) {
    if (event.device !== device) return;
    var started = $('flash').getAttribute('data-state') === 'flashed';
    deviceReady = false;
    if (started) {
      say('device-message', 'The controller has left its bootloader mode and runs its new firmware.');
      setState('device', 'started');
    } else {
      say('device-message', 'The controller was unplugged. Plug it in again in its bootloader mode: it is picked up by itself.');
      setState('device', 'gone');
    }
    updateButtons();
  }

  // ---- the file

  // data-checks: how many files have been checked, so that the same file
  // chosen again shows as a check of its own.
  function countCheck() {
    var node = $('file');
    node.setAttribute('data-checks', String(+(node.getAttribute('data-checks') || 0) + 1));
  }

  // The facts come whenever the file parses, refused or not.
  function showFile(r, name) {
    var parsed = r.format !== null && r.format !== undefined;
    $('file-name').textContent = name;
    $('file-version').textContent = r.version === null || r.version === undefined ?
      'none (a format ' + r.format + ' file names none)' : String(r.version);
    $('file-board').textContent = r.board === null || r.board === undefined ? 'any board' : boardText(r.board);
    $('file-size').textContent = r.size + ' bytes at 0x' + (r.load_address >>> 0).toString(16).padStart(4, '0');
    $('file-sha256').textContent = r.sha256 || '';
    $('file-signers').textContent = r.signers && r.signers.length ? r.signers.join(', ') : 'no trusted key';
    $('file-facts').hidden = !parsed;
    countCheck();
  }

  function openFile() {
    var input = $('file-input');
    var file = input.files && input.files[0];
    if (!file) return;
    fileAccepted = false;
    $('file-facts').hidden = true;
    setState('file', 'checking');
    say('file-message', 'Checking ' + file.name + '…');
    updateButtons();
    file.arrayBuffer().then(function (buffer) {
      // The same file chosen again must still come as a change.
      input.value = '';
      var r = module.checkFile(new Uint8Array(buffer), file.name);
      showFile(r, file.name);
      if (!r.ok) { fail('file', r); return; }
      fileAccepted = true;
      say('file-message', r.message || 'Checked: it may be flashed.');
      setState('file', 'accepted');
    }).catch(function (error) {
      input.value = '';
      countCheck();
      fail('file', { reason: 'unreadable', message: file.name + ': cannot be read: ' + error.message });
    }).then(updateButtons);
  }

  // The newest firmware for the controller's board from the feed beside
  // this page (feed/), checked by the feed's metadata and then as an opened
  // file: accepted, it is flashed as one.
  function fromFeed() {
    if ($('feed-button').disabled) return;
    var board = deviceInfo.board === undefined ? 0 : deviceInfo.board;
    fetching = true;
    fileAccepted = false;
    $('file-facts').hidden = true;
    setState('file', 'checking');
    say('file-message', 'Looking for the newest firmware for board ' + boardText(board) + ' on this site…');
    updateButtons();
    module.newestFirmware({ feedUrl: new URL('feed/', window.location.href).href, root: feedRoot, board: board,
                            held: deviceInfo.held_version || '' }).then(function (r) {
      if (r.up_to_date) {
        countCheck();
        say('file-message', 'This controller already holds the newest firmware this site offers for its board (' +
          versionText(deviceInfo.held_version) + ').');
        setState('file', 'up-to-date');
        return;
      }
      var name = r.target ? r.target.name.replace(/^.*\//, '') : '';
      if (r.file) showFile(r.file, name + ' (version ' + r.target.version + ' from this site)');
      else countCheck();
      if (!r.ok) { fail('file', r); return; }
      fileAccepted = true;
      say('file-message', 'The newest firmware for board ' + boardText(board) + ' is ' + r.target.version +
        ': fetched and checked, it may be flashed.');
      setState('file', 'accepted');
    }, function (error) {
      countCheck();
      fail('file', { reason: 'error', message: 'Reading this site\'s firmware feed failed: ' + String(error) });
    }).then(function () {
      fetching = false;
      updateButtons();
    });
  }

  // ---- the flash

  function resetStages() {
    STAGES.forEach(function (s) { $('stage-' + s).removeAttribute('data-ms'); setState('stage-' + s, 'pending'); });
    var bar = $('progress');
    bar.value = 0;
    ['data-stage', 'data-done', 'data-total'].forEach(function (a) { bar.removeAttribute(a); });
  }

  // Each lamp keeps in data-ms how long its stage took, once it is done.
  var stageBegan = {};
  function markStage(stage, state) {
    var lamp = $('stage-' + stage);
    var was = lamp.getAttribute('data-state');
    if (was === state) return;
    var now = performance.now();
    if (state === 'active') stageBegan[stage] = now;
    else if (was === 'active') lamp.setAttribute('data-ms', String(Math.round(now - stageBegan[stage])));
    setState('stage-' + stage, state);
  }

  function onProgress(stage, done, total) {
    var at = STAGES.indexOf(stage);
    if (at < 0) return;
    var filled = 0;
    STAGES.forEach(function (s, i) {
      if (i < at) { filled += WEIGHT[s]; markStage(s, 'done'); }
      else if (i === at) markStage(s, 'active');
    });
    var part = total > 0 ? Math.min(done / total, 1) : 0;
    var value = filled + WEIGHT[stage] * part;
    var bar = $('progress');
    // A step (one page of hundreds) is not worth a frame of its own: the bar
    // is redrawn once it has moved by half a percent, and at a stage's first
    // and last step.
    if (bar.getAttribute('data-stage') === stage && done < total && value - bar.value < 0.005) return;
    bar.value = value;
    bar.setAttribute('data-stage', stage);
    bar.setAttribute('data-done', String(done));
    bar.setAttribute('data-total', String(total));
  }

  function flash() {
    if ($('flash-button').disabled) return;
    var d = device;
    flashing = true;
    updateButtons();
    resetStages();
    say('flash-message', 'Flashing: keep the controller plugged in.');
    say('flash-leaves', '');
    $('flash').removeAttribute('data-ms');
    setState('flash', 'flashing');
    var began = performance.now();
    Promise.resolve().then(function () {
      return module.flash(d, { allowOlder: $('allow-older').checked }, onProgress);
    }).then(null, function (error) {
      return { ok: false, stage: null, reason: 'error', message: String(error), leaves: '' };
    }).then(function (r) {
      var ms = Math.round(performance.now() - began);
      flashing = false;
      $('flash').setAttribute('data-ms', String(ms));
      if (r.ok) {
        STAGES.forEach(function (s) { markStage(s, 'done'); });
        $('progress').value = 1;
        say('flash-message', 'Flashed in ' + (ms / 1000).toFixed(1) + ' s: the controller has started its new firmware.');
        setState('flash', 'flashed');
      } else {
        r = withRuleHint(r);
        if (r.stage && STAGES.indexOf(r.stage) >= 0) markStage(r.stage, 'failed');
        var text = r.message || 'The flash failed.';
        if (r.reason === 'older-firmware') text += ' To flash it anyway, tick "Allow a version older…".';
        say('flash-message', text, r);
        $('flash-leaves').textContent = r.leaves || '';
        setState('flash', 'failed', r.reason || 'error');
        if (r.reason === 'gone' && device === d) {
          deviceReady = false;
          setState('device', 'gone');
          say('device-message', 'The controller was unplugged mid-flash. Plug it in again in its bootloader mode: it is picked up by itself.');
        }
      }
      updateButtons();
      if (waiting) { var next = waiting; waiting = null; adopt(next); }
    });
  }

  // ---- start

  function refuseStart(state, text) {
    say('page-message', text, { reason: state });
    setState('page', state, state);
  }

  function start() {
    if (!('hid' in navigator)) {
      var why = window.isSecureContext ? 'This browser has no WebHID: use a Chromium-based one (Chrome, Edge, Opera, Chromium).' :
        'WebHID is offered only to pages from https, from http://localhost or from a file: open the page from one of those.';
      refuseStart('no-webhid', why);
      return;
    }
    if (typeof CorvaneFlash !== 'function') {
      refuseStart('no-module', 'The flasher\'s module (corvane-flash.js) is missing beside this page.');
      return;
    }
    CorvaneFlash().then(function (m) {
      var keys = typeof CORVANE_TRUSTED_KEYS === 'undefined' ? [] : CORVANE_TRUSTED_KEYS;
      var r = m.setTrustedKeys(keys, typeof CORVANE_REVOKED_KEYS === 'undefined' ? null : CORVANE_REVOKED_KEYS);
      if (!r.ok) {
        refuseStart('no-keys', 'The trusted keys this page was built with cannot be used: ' + (r.message || r.reason));
        return;
      }
      module = m;
      var revoked = r.revoked && r.revoked.length ? ' Revoked, never trusted: ' + r.revoked.join(', ') + '.' : '';
      $('trusted-keys').textContent = r.keys.length ?
        'Files must be signed by a trusted key: ' + r.keys.join(', ') + '.' + revoked :
        revoked ? 'Every key this page was built with is revoked: no file is accepted.' + revoked :
        'This page was built with no trusted keys: any well-formed file is accepted.';
      $('pick').addEventListener('click', pick);
      $('file-input').addEventListener('change', openFile);
      if (feedRoot) {
        $('feed-button').hidden = false;
        $('feed-button').addEventListener('click', fromFeed);
      }
      $('flash-button').addEventListener('click', flash);
      navigator.hid.addEventListener('connect', onConnect);
      navigator.hid.addEventListener('disconnect', onDisconnect);
      window.addEventListener('beforeunload', function (event) {
        if (flashing) { event.preventDefault(); event.returnValue = ''; }
      });
      say('page-message', 'Choose the controller and a firmware file.');
      updateButtons();
      return navigator.hid.getDevices().then(function (list) {
        var found = list.filter(isController);
        setState('page', 'ready');
        if (found.length && !device) return adopt(found[0]);
      });
    }).catch(function (error) {
      refuseStart('no-module', 'The flasher\'s module could not start: ' + (error && error.message ? error.message : error));
    });
  }

  start();
})();
