"""Every real PSFASCII file of the shared sample folder, cut short at its token boundaries
and at every byte of its last 256 (all of them for most files, a sample spread over the
larger ones): each cut file must be refused with a valko.Error, since a value may have
lost digits (-4.91 for -4.91829e-21) and points may be missing. Only a cut after the
final END leaves the file whole."""

import os
import re

import pytest

import valko
from conftest import shared_dir

SAMPLES = shared_dir() / "psf-samples"

# Tokens as the PSFASCII reader sees them: white space, comments, strings (with escapes,
# maybe unterminated), numbers, words, single characters.
TOKEN = re.compile(rb'\s+|#[^\n]*|//[^\n]*|"(?:\\.|[^"\\])*"?|[-+.0-9][-+.0-9eE]*|[A-Za-z_]\w*|.', re.S)
# A file with more cuts than this is cut at all of them near its end (where the last
# values are) and at a sample spread over the rest: every cut re-reads the whole prefix.
MOST_CUTS = 1200


def ascii_samples():
    out = []
    for root, _, files in os.walk(SAMPLES):
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                if f.read(64).lstrip().startswith(b"HEADER"):
                    out.append(os.path.relpath(path, SAMPLES))
    return sorted(out)


def cuts_of(data: bytes):
    bounds: set = set()
    for m in TOKEN.finditer(data):
        if not m.group()[:1].isspace():
            bounds.update((m.start(), m.end()))
    cuts = bounds | set(range(max(0, len(data) - 256), len(data)))
    if len(cuts) > MOST_CUTS:
        tail = {c for c in cuts if c >= len(data) - 2048}
        spread = sorted(cuts - tail)
        cuts = tail | set(spread[:: max(1, len(spread) // (MOST_CUTS - len(tail)))])
    return sorted(cuts, reverse=True)


FILES = ascii_samples()


def test_the_samples_hold_psfascii_files():
    assert len(FILES) >= 25, FILES


@pytest.mark.parametrize("name", FILES)
def test_every_truncation_is_refused(name, tmp_path):
    data = (SAMPLES / name).read_bytes()
    end = data.rindex(b"END") + 3
    whole = valko.PsfFile(str(SAMPLES / name))
    cut = tmp_path / os.path.basename(name)
    cut.write_bytes(data)
    silent = []
    with open(cut, "r+b") as f:
        # From the longest prefix down: shortening a file in place is cheap.
        for at in cuts_of(data):
            f.truncate(at)
            f.flush()
            try:
                opened = valko.PsfFile(str(cut))
            except valko.Error:
                if at >= end:
                    silent.append((at, "refused although whole"))
                continue
            if at < end:
                silent.append((at, data[max(0, at - 24):at]))
            elif opened.signal_names() != whole.signal_names():
                silent.append((at, "whole, but read differently"))
    assert silent == []
