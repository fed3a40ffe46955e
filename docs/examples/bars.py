# A bar per controller, redrawn as a flash goes:
#   corvane-cli flash --all --events fw.mtp | python3 docs/examples/bars.py
import json, sys
bars = {}  # by where: two controllers may say the same serial
for line in sys.stdin:
    e = json.loads(line)
    if 'event' not in e:  # the final document, last
        sys.exit(e['status'])
    who = (e['where'], e['serial'] or '')
    if e['event'] == 'taken':
        bars[who] = 'taken, holds %s' % (e['version'] or 'no known version')
    elif e['event'] == 'progress':
        bars[who] = '%-8s [%-20s] %3d%%' % (e['stage'], '#' * (e['percent'] // 5), e['percent'])
    elif e['event'] == 'result':
        bars[who] = 'flashed' if e['ok'] else 'failed in %s: %s' % (e['stage'], e['reason'])
    print('\x1b[H\x1b[J' + '\n'.join('%-24s %-12s %s' % (w, s, bar) for (w, s), bar in sorted(bars.items())),
          flush=True)
