#!/usr/bin/env python3
"""Drives Debian's Chromium, headless, over the DevTools protocol on a pipe
(--remote-debugging-pipe: the browser reads fd 3 and writes fd 4, each
message JSON ended by a NUL), for the real-kernel suite's browser cases.

  browser.py serve SOCKET PROFILE     start Chromium with an empty profile in
                                      PROFILE (made here) and one blank page;
                                      take requests on the unix socket SOCKET;
                                      print "ready" once it can. Ends with the
                                      browser, or on SIGTERM (and ends it).
  browser.py SOCKET open URL          load URL; returns once it has loaded
  browser.py SOCKET eval JS           evaluate JS in the page (a promise is
                                      awaited, a click counts as the user's);
                                      prints the value, JSON unless a string
  browser.py SOCKET file ID PATH      choose PATH in the file input #ID
  browser.py SOCKET wait ID STATE...  wait for #ID's data-state to be one of
                                      STATE (a MutationObserver: the page's
                                      own change); prints the one it reached
  browser.py SOCKET until ID JS       wait for JS, an expression in the node
                                      n, to hold, looked at on every change of
                                      n's attributes
Waits are bounded by --timeout SECONDS (60), given before the request. Exit status 1 with the reason
on stderr when a request fails; 2 for a wrong command line.

The page's console lines and uncaught exceptions go to serve's stderr.
Chromium runs with --no-sandbox only when this runs as root, or with
CORVANE_BROWSER_NO_SANDBOX=1 in the environment.
"""
import json
import os
import shutil
import signal
import socket
import socketserver
import subprocess
import sys
import threading
import time

FLAGS = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
         '--disable-background-networking', '--disable-component-update',
         '--disable-sync', '--remote-debugging-pipe']


def log(*words):
    print('browser:', *words, file=sys.stderr, flush=True)


class Browser:
    """One Chromium and one page target attached to in flat mode."""

    def __init__(self, profile):
        if os.path.exists(profile) and os.listdir(profile):
            raise SystemExit(f'browser: {profile}: not an empty folder (the profile must be new)')
        os.makedirs(profile, exist_ok=True)
        chromium = shutil.which('chromium')
        if not chromium:
            raise SystemExit('browser: chromium is not installed (scripts/setup.sh test installs it)')
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        flags = FLAGS + [f'--user-data-dir={profile}']
        # Chromium refuses root with its sandbox; CORVANE_BROWSER_NO_SANDBOX=1
        # for a case that tests no sandbox where one cannot be had (a chroot
        # allows no user namespace).
        if os.geteuid() == 0 or os.environ.get('CORVANE_BROWSER_NO_SANDBOX') == '1':
            flags.append('--no-sandbox')

        def pipes():  # our other descriptors are not inherited (Python opens them close-on-exec)
            # Through fresh copies: a pipe already on 3 or 4 would keep its close-on-exec.
            reads, writes = os.dup(to_browser_r), os.dup(from_browser_w)
            os.dup2(reads, 3)
            os.dup2(writes, 4)

        self.process = subprocess.Popen([chromium] + flags, preexec_fn=pipes,
                                        close_fds=False, stdin=subprocess.DEVNULL)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.next_id = 0
        self.replies = {}
        self.events = []
        self.changed = threading.Condition()
        self.write_lock = threading.Lock()
        self.closed = False
        threading.Thread(target=self.read, daemon=True).start()
        target = self.call('Target.createTarget', url='about:blank')['targetId']
        self.session = self.call('Target.attachToTarget', targetId=target, flatten=True)['sessionId']
        for domain in ('Page', 'Runtime', 'DOM'):
            self.call(domain + '.enable', session=True)

    def read(self):
        buffer = b''
        while True:
            chunk = os.read(self.from_browser, 65536)
            if not chunk:
                break
            buffer += chunk
            while b'\0' in buffer:
                message, buffer = buffer.split(b'\0', 1)
                self.take(json.loads(message))
        with self.changed:
            self.closed = True
            self.changed.notify_all()

    def take(self, message):
        method = message.get('method')
        if method == 'Runtime.consoleAPICalled':
            p = message['params']
            log('page console.' + p['type'] + ':', ' '.join(str(a.get('value', a.get('description', '')))
                                                           for a in p['args']))
        elif method == 'Runtime.exceptionThrown':
            d = message['params']['exceptionDetails']
            log('page exception:', d.get('exception', {}).get('description', d.get('text')))
        elif method in ('Inspector.targetCrashed', 'Target.targetCrashed'):
            log('the page crashed')
        with self.changed:
            if 'id' in message:
                self.replies[message['id']] = message
            elif method:
                self.events.append(message)
            self.changed.notify_all()

    def call(self, method, session=False, timeout=60, **params):
        with self.changed:
            self.next_id += 1
            number = self.next_id
        message = {'id': number, 'method': method, 'params': params}
        if session:
            message['sessionId'] = self.session
        with self.write_lock:
            os.write(self.to_browser, json.dumps(message).encode() + b'\0')
        deadline = time.monotonic() + timeout
        with self.changed:
            while number not in self.replies:
                left = deadline - time.monotonic()
                if self.closed:
                    raise RuntimeError(f'{method}: the browser ended')
                if left <= 0:
                    raise RuntimeError(f'{method}: no answer within {timeout} s')
                self.changed.wait(left)
            reply = self.replies.pop(number)
        if 'error' in reply:
            raise RuntimeError(f"{method}: {reply['error'].get('message')} {reply['error'].get('data', '')}".rstrip())
        return reply['result']

    def wait_event(self, method, since, timeout):
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for e in self.events[since:]:
                    if e['method'] == method and e.get('sessionId') == self.session:
                        return e
                left = deadline - time.monotonic()
                if self.closed or left <= 0:
                    raise RuntimeError(f'{method} did not come within {timeout} s')
                self.changed.wait(left)

    def evaluate(self, expression, timeout):
        r = self.call('Runtime.evaluate', session=True, timeout=timeout + 5, expression=expression,
                      awaitPromise=True, returnByValue=True, userGesture=True)
        if 'exceptionDetails' in r:
            d = r['exceptionDetails']
            raise RuntimeError(d.get('exception', {}).get('description') or d.get('text'))
        return r['result'].get('value')

    def open(self, url, timeout):
        with self.changed:
            since = len(self.events)
        r = self.call('Page.navigate', session=True, timeout=timeout, url=url)
        if r.get('errorText'):
            raise RuntimeError(f"{url}: {r['errorText']}")
        self.wait_event('Page.loadEventFired', since, timeout)
        return url

    def choose_file(self, element, path, timeout):
        node = self.call('Runtime.evaluate', session=True, timeout=timeout,
                         expression=f'document.getElementById({json.dumps(element)})')['result']
        if 'objectId' not in node:
            raise RuntimeError(f'no element #{element}')
        self.call('DOM.setFileInputFiles', session=True, timeout=timeout, files=[path], objectId=node['objectId'])
        return path

    def stop(self):
        if self.process.poll() is None:
            try:
                self.call('Browser.close', timeout=10)
            except RuntimeError:
                pass
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


# until(ID, JS, SECONDS): a promise of the node's data-state once JS (in n)
# holds, looked at now and on every change of the node's attributes.
UNTIL = '''new Promise((resolve, reject) => {
  const n = document.getElementById(%(id)s);
  if (!n) { reject(new Error('no element #' + %(id)s)); return; }
  let observer = null, timer = null;
  const look = () => {
    if (!(%(js)s)) return false;
    if (observer) observer.disconnect();
    clearTimeout(timer);
    resolve(n.getAttribute('data-state'));
    return true;
  };
  if (look()) return;
  observer = new MutationObserver(look);
  observer.observe(n, {attributes: true});
  timer = setTimeout(() => {
    observer.disconnect();
    reject(new Error('#' + %(id)s + ' after %(seconds)s s: data-state ' + n.getAttribute('data-state') +
                     (n.getAttribute('data-reason') ? ' (' + n.getAttribute('data-reason') + ')' : '') +
                     ', not as waited for: ' + %(what)s));
  }, %(seconds)s * 1000);
})'''


def until(element, js, seconds, what=None):
    return UNTIL % {'id': json.dumps(element), 'js': js, 'seconds': float(seconds), 'what': json.dumps(what or js)}


def serve(path, profile):
    browser = Browser(profile)

    class Handler(socketserver.StreamRequestHandler):
        def handle(self):
            request = json.loads(self.rfile.readline())
            op, args, timeout = request['op'], request['args'], request['timeout']
            try:
                if op == 'open':
                    value = browser.open(args[0], timeout)
                elif op == 'eval':
                    value = browser.evaluate(args[0], timeout)
                elif op == 'file':
                    value = browser.choose_file(args[0], args[1], timeout)
                elif op == 'wait':
                    states = json.dumps(args[1:])
                    value = browser.evaluate(until(args[0], f"{states}.includes(n.getAttribute('data-state'))",
                                                   timeout, 'one of ' + ' '.join(args[1:])), timeout)
                elif op == 'until':
                    value = browser.evaluate(until(args[0], args[1], timeout), timeout)
                else:
                    raise RuntimeError(f'unknown request {op}')
                reply = {'ok': True, 'value': value}
            except RuntimeError as e:
                reply = {'ok': False, 'error': f'{op} {" ".join(args)}: {e}'}
            self.wfile.write(json.dumps(reply).encode() + b'\n')

    if os.path.exists(path):
        os.unlink(path)
    server = socketserver.ThreadingUnixStreamServer(path, Handler)
    server.daemon_threads = True
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    threading.Thread(target=lambda: (browser.process.wait(), server.shutdown()), daemon=True).start()
    print('ready', flush=True)
    try:
        server.serve_forever()
    finally:
        server.server_close()
        browser.stop()
        os.unlink(path)
    return 0


def request(path, op, args, timeout):
    with socket.socket(socket.AF_UNIX) as s:
        s.connect(path)
        s.sendall(json.dumps({'op': op, 'args': args, 'timeout': timeout}).encode() + b'\n')
        reply = json.loads(s.makefile().readline())
    if not reply['ok']:
        print('browser:', reply['error'], file=sys.stderr)
        return 1
    value = reply['value']
    if value is not None:
        print(value if isinstance(value, str) else json.dumps(value))
    return 0


def main(argv):
    timeout = 60
    if '--timeout' in argv[:3]:  # before the request: --timeout N SOCKET ... or SOCKET --timeout N ...
        at = argv.index('--timeout')
        try:
            timeout = float(argv[at + 1])
        except (IndexError, ValueError):
            argv = []
        else:
            argv = argv[:at] + argv[at + 2:]
    counts = {'open': 1, 'eval': 1, 'file': 2, 'until': 2}
    if len(argv) == 3 and argv[0] == 'serve':
        return serve(argv[1], argv[2])
    if len(argv) >= 2 and (argv[1] in counts and len(argv) == 2 + counts[argv[1]] or
                           argv[1] == 'wait' and len(argv) >= 4):
        return request(argv[0], argv[1], argv[2:], timeout)
    print(__doc__.split('\n\n')[1], file=sys.stderr)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
