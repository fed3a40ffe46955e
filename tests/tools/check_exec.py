#!/usr/bin/env python3
"""Reads an `strace -f -e trace=execve,fork,vfork,clone,clone3` log and
checks that every process started under it, past the first, called execve:
none runs on as a forked copy of its parent. Threads (CLONE_THREAD) are not
processes and are left out.
   check_exec.py TRACE AT_LEAST
Exit status 1, naming the processes that did not, or when fewer than
AT_LEAST were started."""
import re
import sys


def main():
    path, at_least = sys.argv[1], int(sys.argv[2])
    unfinished = {}
    calls = []  # (pid, whole call text)
    for line in open(path, encoding='utf-8', errors='replace'):
        m = re.match(r'(\d+) +(.*)', line.rstrip('\n'))
        if not m:
            continue
        pid, text = int(m.group(1)), m.group(2)
        if text.endswith('<unfinished ...>'):
            unfinished[pid] = text[:-len('<unfinished ...>')]
            continue
        resumed = re.match(r'<\.\.\. \w+ resumed>(.*)', text)
        if resumed:
            text = unfinished.pop(pid, '') + resumed.group(1)
        calls.append((pid, text))
    started, execed = [], set()
    for pid, text in calls:
        if text.startswith('execve(') and text.rstrip().endswith('= 0'):
            execed.add(pid)
        m = re.match(r'(clone3?|v?fork)\(.*\) += (\d+)', text)
        if m and 'CLONE_THREAD' not in text:
            started.append(int(m.group(2)))
    if len(started) < at_least:
        return f'{len(started)} processes started, fewer than {at_least}'
    forked = [pid for pid in started if pid not in execed]
    if forked:
        return f'started without execve: {forked} (of {started})'
    return None


if __name__ == '__main__':
    wrong = main()
    if wrong:
        print(wrong, file=sys.stderr)
        sys.exit(1)
