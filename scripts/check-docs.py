#!/usr/bin/env python3
"""Checks the documentation pages (README.md, docs/*.md and the folders' README.md files).

    python3 scripts/check-docs.py                 every relative link names a file that exists
                                                  and, with #anchor, a heading of that file
    python3 scripts/check-docs.py --moved REV     also: every non-empty line of README.md as it
                                                  was at REV is found in README.md or docs/*.md
                                                  (whitespace and heading marks ignored)

Anchors are made as a Git host makes them from a heading: lower case, every character other
than a letter, digit, '-', '_' or space left out, spaces turned into '-', and '-1', '-2', ...
after a heading text met before. Prints each problem with its file and line; exits 1 if any.
"""
import argparse
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
LINK = re.compile(r'\]\(([^)\s]+)\)')
FENCE = re.compile(r'^\s*(```|~~~)')


def pages():
    found = [ROOT / 'README.md', *sorted((ROOT / 'docs').glob('*.md'))]
    found += sorted(p for p in ROOT.glob('*/README.md'))
    found += sorted(p for p in ROOT.glob('*/*/README.md'))
    return [p for p in found if p.is_file()]


def prose_lines(text):
    """(number, line) of the lines outside fenced and indented code blocks."""
    fenced = False
    previous_blank = True
    in_code = False
    for number, line in enumerate(text.split('\n'), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if fenced:
            continue
        blank = not line.strip()
        if line.startswith('    ') and (previous_blank or in_code):
            in_code = True
            previous_blank = False
            continue
        if not blank:
            in_code = False
        previous_blank = blank
        yield number, line


def anchors(path):
    seen = {}
    result = set()
    for _, line in prose_lines(path.read_text(encoding='utf-8')):
        m = re.match(r'^#{1,6} +(.*?) *#* *$', line)
        if not m:
            continue
        base = re.sub(r'[^\w\- ]', '', m.group(1).strip().lower()).replace(' ', '-')
        n = seen.get(base, 0)
        seen[base] = n + 1
        result.add(base if n == 0 else f'{base}-{n}')
    return result


def check_links():
    problems = []
    cache = {}
    for page in pages():
        for number, line in prose_lines(page.read_text(encoding='utf-8')):
            for target in LINK.findall(line):
                if re.match(r'^[a-z]+:', target):
                    continue
                file_part, _, anchor = target.partition('#')
                dest = (page.parent / file_part).resolve() if file_part else page
                where = f'{page.relative_to(ROOT)}:{number}'
                if not dest.exists():
                    problems.append(f'{where}: {target}: no file {file_part}')
                    continue
                if anchor:
                    if dest.suffix != '.md':
                        problems.append(f'{where}: {target}: an anchor into a file that is not a page')
                        continue
                    if dest not in cache:
                        cache[dest] = anchors(dest)
                    if anchor not in cache[dest]:
                        problems.append(f'{where}: {target}: no heading #{anchor} in {file_part or page.name}')
    return problems


def normalise(text, links=False):
    text = re.sub(r'^#{1,6} +', '', text, flags=re.M)
    if links:  # a link made of moved text counts as that text
        text = re.sub(r'\[([^\]]*)\]\([^)\s]*\)', r'\1', ' '.join(text.split()))
    return ' '.join(text.split())


def check_moved(rev):
    old = subprocess.run(['git', 'show', f'{rev}:README.md'], cwd=ROOT, capture_output=True,
                         text=True, check=True).stdout
    new_pages = [ROOT / 'README.md', *sorted((ROOT / 'docs').glob('*.md'))]
    new = normalise('\n'.join(p.read_text(encoding='utf-8') for p in new_pages), links=True)
    old_text = normalise(old, links=True)
    problems = []
    for number, line in enumerate(old.split('\n'), 1):
        key = normalise(line, links=True)
        if not key:
            continue
        count = new.count(key)
        if count == 0:
            problems.append(f'{rev}:README.md:{number}: not found: {line.strip()}')
        elif len(key) >= 40 and count > old_text.count(key):
            problems.append(f'{rev}:README.md:{number}: found {count} times: {line.strip()}')
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--moved', metavar='REV', help='README.md of this revision is all there')
    args = parser.parse_args()
    problems = check_links()
    if args.moved:
        problems += check_moved(args.moved)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
