"""Merges the renames clang-tidy exported for many translation units and applies them.

Each unit reports the renames of the declarations it sees, with every reference in that
unit; a header's renames come from many units, identical. The merge keeps one of each,
refuses overlapping edits that differ, and applies the result to the text the fixes were
computed on (read from git at the recorded commit), so a subset of folders can be applied
first and the rest later, each on top of the one before.
"""
import pathlib
import re
import subprocess
import tempfile

import yaml


class Conflict(Exception):
    pass


def under(path, folders):
    return any(path == f or f in path.parents for f in folders)


def load(fixes_dir, declared_in):
    """The diagnostics of every export in fixes_dir whose declaration lies in declared_in."""
    found = []
    for export in sorted(pathlib.Path(fixes_dir).glob("*.yaml")):
        doc = yaml.safe_load(export.read_text()) or {}
        for diag in doc.get("Diagnostics") or []:
            message = diag["DiagnosticMessage"]
            if under(pathlib.Path(message["FilePath"]).resolve(), declared_in):
                found.append(message)
    return found


def merge(diagnostics, root):
    """{file: [(offset, length, text)]} of the renames, sorted; files outside root/build kept out."""
    edits = {}
    for message in diagnostics:
        for rep in message.get("Replacements") or []:
            path = pathlib.Path(rep["FilePath"]).resolve()
            if not under(path, [root]) or under(path, [root / "build"]):
                continue
            key = (rep["Offset"], rep["Length"])
            known = edits.setdefault(path, {})
            if known.get(key, rep["ReplacementText"]) != rep["ReplacementText"]:
                raise Conflict(f"{path}:{key[0]}: '{known[key]}' or '{rep['ReplacementText']}'")
            known[key] = rep["ReplacementText"]
    merged = {}
    for path, known in edits.items():
        ordered = sorted((o, n, t) for (o, n), t in known.items())
        for (o1, n1, _), (o2, _, _) in zip(ordered, ordered[1:]):
            if o1 + n1 > o2:
                raise Conflict(f"{path}: overlapping renames at bytes {o1} and {o2}")
        merged[path] = ordered
    return merged


def unfixable(diagnostics):
    """Messages of the names clang-tidy could not rename (a clash, a use inside a macro)."""
    seen = set()
    for message in diagnostics:
        if not message.get("Replacements"):
            text = f"{message['FilePath']}:{message['FileOffset']}: {message['Message']}"
            if text not in seen:
                seen.add(text)
                yield text


def original_text(root, commit, path):
    rel = path.relative_to(root).as_posix()
    return subprocess.run(["git", "-C", str(root), "show", f"{commit}:{rel}"], check=True,
                          capture_output=True).stdout


IDENTIFIER = re.compile(rb"[A-Za-z_][A-Za-z0-9_]*")


def render(data, ordered, path):
    """The text with the renames in, in the house format (a longer name can move a line break).

    Only identifiers are replaced: clang-tidy 14 also reports a variable a lambda captures
    through [&] or [=] at the capture default, and replacing that & or = with the name
    would change or break the capture.
    """
    for offset, length, text in reversed(ordered):
        if IDENTIFIER.fullmatch(data[offset:offset + length]):
            data = data[:offset] + text.encode() + data[offset + length:]
    return subprocess.run(["clang-format-14", f"--assume-filename={path}"], input=data, check=True,
                          capture_output=True).stdout


def apply(before, after, root, commit):
    """Brings the renames of after that before lacks into the working files.

    before and after are merges over the text at commit; each file gets after's renames by
    a three-way merge against before's result, so edits made by hand since (a comment, a use
    inside a macro) stay; both sides are formatted first, so a line the house format broke
    differently after an earlier group does not conflict. Returns (files written, files left
    with conflict markers).
    """
    written, conflicted = [], []
    for path, ordered in sorted(after.items()):
        if ordered == before.get(path, []):
            continue
        data = original_text(root, commit, path)
        base, theirs = render(data, before.get(path, []), path), render(data, ordered, path)
        ours = path.read_bytes()
        if ours != base:
            with tempfile.TemporaryDirectory() as tmp:
                b, t = pathlib.Path(tmp, "base"), pathlib.Path(tmp, "theirs")
                b.write_bytes(base)
                t.write_bytes(theirs)
                done = subprocess.run(["git", "merge-file", "-p", str(path), str(b), str(t)],
                                      capture_output=True)
                theirs = done.stdout
                if done.returncode != 0:
                    conflicted.append(path)
        path.write_bytes(theirs)
        written.append(path)
    return written, conflicted
