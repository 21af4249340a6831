"""Which translation units of a compile database can see a folder's declarations.

A unit is chosen when its source file lies in one of the folders or reaches a file of one
of them through the repository's quoted includes (followed transitively). That keeps the
clang-tidy pass to the few hundred units that can name what is being renamed.
"""
import json
import pathlib
import re

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".inc"}


def under(path, folders):
    return any(path == f or f in path.parents for f in folders)


def include_graph(root):
    """Maps every source file of the repository (outside build/) to the files it includes."""
    graph = {}
    for path in root.rglob("*"):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        rel = path.relative_to(root)
        if rel.parts[0] in ("build", ".git"):
            continue
        targets = []
        for name in INCLUDE.findall(path.read_text(errors="replace")):
            for base in (path.parent, root):
                candidate = (base / name).resolve()
                if candidate.is_file():
                    targets.append(candidate)
                    break
        graph[path.resolve()] = targets
    return graph


def reaches(start, folders, graph, memo):
    """True when start is in one of the folders or includes, at any depth, a file there."""
    if start in memo:
        return memo[start]
    memo[start] = under(start, folders)  # also breaks include cycles
    if not memo[start]:
        memo[start] = any(reaches(t, folders, graph, memo) for t in graph.get(start, ()))
    return memo[start]


def select(database, root, folders):
    """The entries of compile_commands.json at database whose unit can see the folders."""
    graph = include_graph(root)
    memo = {}
    entries = json.loads(pathlib.Path(database).read_text())
    chosen = []
    for entry in entries:
        source = (pathlib.Path(entry["directory"]) / entry["file"]).resolve()
        # Resource scripts and files generated into build/ are not renamed.
        if source.suffix == ".rc" or not under(source, [root]) or under(source, [root / "build"]):
            continue
        if reaches(source, folders, graph, memo):
            chosen.append(source)
    return sorted(set(chosen))
