#!/usr/bin/env python3
"""Checks what `corvane-cli flash --events` wrote: every line JSON, the
events first and one final document last (the station's summary for
--each); every event stamped with its UTC time to the millisecond, never
going back for its controller; each controller's percents never
going down within a stage, at most one line per percent; exactly one result
per controller, its last line (its record's line, when one was written, just
before it); and the final document agreeing with them.
   check_events.py OUTPUT CONTROLLERS
Exit status 1 with the first thing wrong on stderr."""
import json
import re
import sys

TIME = re.compile(r'\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z')


def main():
    path, expected = sys.argv[1], int(sys.argv[2])
    with open(path, 'rb') as f:
        lines = f.read().split(b'\n')
    if lines[-1] != b'':
        return 'the output does not end with a line end'
    documents = []
    for number, line in enumerate(lines[:-1], 1):
        try:
            documents.append(json.loads(line.decode('utf-8')))
        except (UnicodeDecodeError, ValueError) as e:
            return f'line {number} is no JSON: {e}: {line!r}'
    *events, final = documents
    if 'event' in final or any('event' not in e for e in events):
        return 'the events do not all come before one final document'
    seen = {}
    for e in events:
        key = (e['where'], e['serial'])
        c = seen.setdefault(key, {'percents': {}, 'results': [], 'time': ''})
        if not TIME.fullmatch(str(e.get('time'))):
            return f'{key}: {e["event"]} has no time of the form 2026-12-15T08:30:00.000Z: {e.get("time")!r}'
        if e['time'] < c['time']:
            return f'{key}: {e["event"]} at {e["time"]}, before the event ahead of it ({c["time"]})'
        c['time'] = e['time']
        if c['results']:
            return f'{key}: {e["event"]} after its result'
        if c.get('recorded') and e['event'] != 'result':
            return f'{key}: {e["event"]} between its record and its result'
        c['recorded'] = e['event'] == 'recorded'
        if c['recorded'] and not e.get('record_id'):
            return f'{key}: a recorded line without its record_id'
        if e['event'] == 'progress':
            last = c['percents'].get(e['stage'], -1)
            if not last < e['percent'] <= 100:
                return f'{key}: {e["stage"]} went from {last}% to {e["percent"]}%'
            c['percents'][e['stage']] = e['percent']
        elif e['event'] == 'result':
            c['results'].append(e)
        elif e['event'] not in ('taken', 'start', 'end', 'recorded'):
            return f'{key}: an event called {e["event"]}'
    if len(seen) != expected:
        return f'{len(seen)} controllers in the events, not {expected}'
    for key, c in seen.items():
        if len(c['results']) != 1:
            return f'{key}: {len(c["results"])} result lines'
    outcomes = [c['results'][0] for c in seen.values()]
    if 'results' not in final:  # the station's summary
        counts = {'flashed': sum(r['status'] == 0 for r in outcomes),
                  'interrupted': sum(r['status'] > 128 for r in outcomes)}
        counts['failed'] = len(outcomes) - counts['flashed'] - counts['interrupted']
        for field, n in counts.items():
            if final[field] != n:
                return f'the summary says {final[field]} {field}, the results {n}'
        if final['status'] != max(r['status'] for r in outcomes):
            return f'the summary status {final["status"]} is not the highest of the results'
        return None
    results = final['results']
    if len(results) != expected:
        return f'{len(results)} results in the final document, not {expected}'
    for r in results:
        key = (r['controller']['where'], r['controller']['serial'])
        if key not in seen:
            return f'{key} is in the final document but not in the events'
        event = seen[key]['results'][0]
        for field in ('ok', 'status', 'stage', 'reason', 'error'):
            if event[field] != r[field]:
                return f'{key}: the result says {field} {event[field]!r}, the document {r[field]!r}'
    if final['status'] != max(r['status'] for r in results):
        return f'the final status {final["status"]} is not the highest of the results'
    return None


if __name__ == '__main__':
    wrong = main()
    if wrong:
        print(wrong, file=sys.stderr)
        sys.exit(1)
