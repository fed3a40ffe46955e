#!/usr/bin/env python3
"""The walk-through of docs/keys.md, taken from the page as it stands and run
as a reader runs it: in bash, on a terminal (a pty, where keygen and pack ask
for the passphrase, answered here as a person types it), from the top of a
tree whose build/ is this build and whose emulator/ is the source's. Each
step must say what the page says it says, and the walk must end with the
signed demo flashed.
  keys_walk_test.py SOURCE_DIR BUILD_DIR"""
import os
import pty
import select
import sys
import tempfile

source, build = sys.argv[1:]


def fail(why, seen=''):
    sys.exit(f'keys_walk_test: {why}\n{seen}')


# The first sh block after the walk-through's heading.
lines, inside, seen_heading = [], False, False
for line in open(os.path.join(source, 'docs/keys.md')):
    if line.startswith('## A walk-through'):
        seen_heading = True
    elif seen_heading and line.startswith('```'):
        if inside:
            break
        inside = True
    elif inside:
        lines.append(line)
if not lines:
    fail('no walk-through block in docs/keys.md')

with tempfile.TemporaryDirectory() as here:
    tree = os.path.join(here, 'tree')
    os.makedirs(tree)
    os.symlink(build, os.path.join(tree, 'build'))
    os.symlink(os.path.join(source, 'emulator'), os.path.join(tree, 'emulator'))
    runtime = os.path.join(here, 'runtime')
    os.mkdir(runtime, 0o700)
    script = os.path.join(here, 'walk.sh')
    with open(script, 'w') as f:
        f.writelines(lines)
    env = dict(os.environ, HOME=here, XDG_RUNTIME_DIR=runtime, XDG_STATE_HOME=os.path.join(here, 'state'))
    env.pop('CORVANE_TRUSTED_KEYS', None)  # the block sets its own
    pid, master = pty.fork()
    if pid == 0:
        os.chdir(tree)
        os.execve('/bin/bash', ['bash', script], env)
    out, answered = b'', 0
    while True:
        ready, _, _ = select.select([master], [], [], 120)  # a bound only a broken build reaches
        if not ready:
            os.kill(pid, 9)
            fail('the walk-through stopped answering', out.decode(errors='replace'))
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the terminal's other end is gone: the walk has ended
            break
        if not chunk:
            break
        out += chunk
        # Each prompt once: the passphrase, as typed.
        prompts = out.count(b'Passphrase for ') + out.count(b'The same passphrase again: ')
        while answered < prompts:
            os.write(master, b'walk-through words\n')
            answered += 1
    _, status = os.waitpid(pid, 0)
    text = out.decode(errors='replace')
    if os.waitstatus_to_exitcode(status) != 0:
        fail(f'the walk-through ended with status {os.waitstatus_to_exitcode(status)}', text)
    # What the page says each step says, in its order.
    at = 0
    for step in ['vendor.pub: public key, id', 'version 1.4.0', 'signature 1: key', 'trusted keys: 1',
                 'REFUSED (untrusted)', 'load failed', 'board 3', 'started its new program']:
        found = text.find(step, at)
        if found < 0:
            fail(f'the walk-through never said "{step}" where the page says it does', text)
        at = found
    if 'walk-through words' in text:
        fail('a passphrase was echoed', text)
print(f'keys_walk_test: docs/keys.md\'s walk-through ran as written: {len(lines)} lines, {answered} passphrases typed')
