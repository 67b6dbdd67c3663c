#!/usr/bin/python3
"""Checks that every quoted include follows the module layering.

The facts come from the build itself: the target manifest that CMake writes at
configure time (cmake/Kestro.cmake, kestro_target_manifest) gives every
target's folder, sources, dependencies and include roots. A module is a
library target; the files it owns are those below its folder (or, when
generated, below its binary folder) and not below a deeper module's folder.

A quoted include is accepted when it resolves (like the compiler: the
including file's folder first, then the include roots) to exactly one file,
and that file belongs to the same module or to a module the including one
depends on, directly or through its dependencies' public dependencies. Files
under a module's tests/ may also use whatever the module's test targets link.
Outside tests/, an include and every declared dependency must go down the
order platform/nalscan -> framework -> testing -> network_protocol/edid -> qoz ->
desktop/helper/sdk; two top-level folders of the same rank never depend on
each other, and modules form no cycle.

Usage: check_layering.py --manifest targets.tsv --source <repo> --binary <build>
Exit status 0 when the tree is clean, 1 with one line per problem otherwise.
"""
import argparse
import os
import re
import sys

RANKS = {
    "platform": 0,
    "nalscan": 0,
    "framework": 1,
    "testing": 1.5,
    "network_protocol": 2,
    "edid": 2,
    "qoz": 3,
    "desktop": 4,
    "helper": 4,
    "sdk": 4,
}
LIBRARY_TYPES = {"STATIC_LIBRARY", "SHARED_LIBRARY", "MODULE_LIBRARY", "INTERFACE_LIBRARY"}
SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".c", ".cc", ".cpp", ".cxx")
SKIPPED_FOLDERS = {".git", "build", "corpus", "node_modules", "__pycache__"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def unwrap(item):
    """The value inside simple generator expressions; None for install-only ones."""
    while item.startswith("$<") and item.endswith(">"):
        head, _, argument = item[2:-1].partition(":")
        if head == "INSTALL_INTERFACE" or not argument:
            return None
        item = argument
    return item or None


class Target:
    def __init__(self, fields):
        self.name, self.type, self.source_dir, self.binary_dir = fields[:4]
        self.sources = []
        for item in fields[4].split(";"):
            item = unwrap(item.strip()) if item.strip() else None
            if item and "$<" not in item:
                self.sources.append(os.path.normpath(os.path.join(self.source_dir, item)))
        self.links = list(dict.fromkeys(x for x in (unwrap(i.strip()) for i in fields[5].split(";") if i.strip()) if x))
        self.includes = [x for x in (unwrap(i.strip()) for i in fields[6].split(";") if i.strip()) if x]

    @property
    def is_library(self):
        return self.type in LIBRARY_TYPES


def read_manifest(path):
    targets = {}
    with open(path, encoding="utf-8") as manifest:
        for line in manifest:
            fields = line.rstrip("\n").split("\t")
            if len(fields) == 7:
                target = Target(fields)
                targets[target.name] = target
    return targets


class Layering:
    def __init__(self, targets, source_root, binary_root):
        self.targets = targets
        self.source_root = os.path.realpath(source_root)
        self.binary_root = os.path.realpath(binary_root)
        self.owners = {}  # folder -> library names owning it
        for target in targets.values():
            if target.is_library:
                for folder in (target.source_dir, target.binary_dir):
                    self.owners.setdefault(os.path.realpath(folder), set()).add(target.name)
        # The umbrella targets at the top of a tree own nothing themselves.
        for root in (self.source_root, self.binary_root):
            self.owners.pop(root, None)
        self.roots = []
        for target in targets.values():
            for folder in target.includes:
                folder = os.path.realpath(folder)
                if os.path.isdir(folder) and folder not in self.roots:
                    self.roots.append(folder)
        self._closures = {}

    def owner(self, path):
        """The library names owning `path` (empty for fuzz/, bench/, tests/)."""
        folder = os.path.dirname(os.path.realpath(path))
        while folder not in (self.source_root, self.binary_root, os.path.dirname(folder)):
            if folder in self.owners:
                return self.owners[folder]
            folder = os.path.dirname(folder)
        return set()

    def top_folder(self, name):
        target = self.targets[name]
        for root in (self.source_root, self.binary_root):
            relative = os.path.relpath(os.path.realpath(target.source_dir), root)
            if not relative.startswith(".."):
                return relative.split(os.sep)[0]
        return ""

    def rank(self, name):
        return RANKS.get(self.top_folder(name), len(RANKS))

    def closure(self, name):
        """`name` and every target of the tree it links, transitively."""
        if name not in self._closures:
            seen = {name}
            pending = [name]
            while pending:
                for link in self.targets[pending.pop()].links:
                    if link in self.targets and link not in seen:
                        seen.add(link)
                        pending.append(link)
            self._closures[name] = seen
        return self._closures[name]

    def resolve(self, including, text):
        """The files a quoted include can mean, as the compiler looks them up."""
        beside = os.path.join(os.path.dirname(including), text)
        if os.path.isfile(beside):
            return {os.path.realpath(beside)}
        return {os.path.realpath(os.path.join(root, text)) for root in self.roots
                if os.path.isfile(os.path.join(root, text))}

    def edge_problem(self, low, high):
        """Why `high` may not depend on `low` by the order, or None."""
        if self.rank(low) > self.rank(high):
            return "goes up the order"
        if self.rank(low) == self.rank(high) and self.top_folder(low) != self.top_folder(high):
            return "joins two folders of the same rank"
        return None

    def check_dependencies(self):
        problems = []
        libraries = sorted(n for n, t in self.targets.items() if t.is_library and self.owner_of_target(n))
        for name in libraries:
            for link in self.targets[name].links:
                if link in self.targets and self.targets[link].is_library:
                    why = self.edge_problem(link, name)
                    if why:
                        problems.append(f"{name} depends on {link}: {why}")
        # Cycles among libraries.
        state = {}

        def visit(name, path):
            state[name] = "open"
            for link in self.targets[name].links:
                if link not in self.targets or not self.targets[link].is_library:
                    continue
                if state.get(link) == "open":
                    cycle = path[path.index(link):] + [link]
                    problems.append("dependency cycle: " + " -> ".join(cycle))
                elif link not in state:
                    visit(link, path + [link])
            state[name] = "done"

        for name in libraries:
            if name not in state:
                visit(name, [name])
        return problems

    def owner_of_target(self, name):
        return name in self.owners.get(os.path.realpath(self.targets[name].source_dir), set())

    def allowed(self, path, owners):
        allowed = set()
        for owner in owners:
            allowed |= self.closure(owner)
        if "tests" in os.path.relpath(path, self.source_root).split(os.sep):
            for owner in owners:
                folder = os.path.realpath(self.targets[owner].source_dir)
                for name, target in self.targets.items():
                    if os.path.realpath(target.source_dir).startswith(folder + os.sep) or \
                            os.path.realpath(target.source_dir) == folder:
                        allowed |= self.closure(name)
        return allowed

    def check_file(self, path):
        owners = self.owner(path)
        if not owners:
            return []
        with open(path, encoding="utf-8", errors="replace") as source:
            text = source.read()
        relative = os.path.relpath(path, self.source_root)
        in_tests = "tests" in relative.split(os.sep)
        problems = []
        allowed = None
        for included in INCLUDE.findall(text):
            files = self.resolve(path, included)
            where = f'{relative}: "{included}"'
            if not files:
                problems.append(f"{where} is found under no include root")
                continue
            if len(files) > 1:
                names = ", ".join(sorted(os.path.relpath(f, self.source_root) for f in files))
                problems.append(f"{where} is ambiguous: {names}")
                continue
            target_owners = self.owner(next(iter(files)))
            if target_owners & owners:
                continue
            if not target_owners:
                problems.append(f"{where} is a file of no library")
                continue
            if allowed is None:
                allowed = self.allowed(path, owners)
            if not target_owners & allowed:
                problems.append(f"{where} belongs to {'/'.join(sorted(target_owners))}, "
                                f"which {'/'.join(sorted(owners))} does not depend on")
                continue
            if not in_tests:
                for low in target_owners:
                    for high in owners:
                        why = self.edge_problem(low, high)
                        if why:
                            problems.append(f"{where} ({low}) {why} from {high}")
        return problems

    def check_tree(self):
        problems = self.check_dependencies()
        for folder, children, files in os.walk(self.source_root):
            children[:] = sorted(c for c in children if c not in SKIPPED_FOLDERS and not c.startswith("build")
                                 and os.path.realpath(os.path.join(folder, c)) != self.binary_root)
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    problems.extend(self.check_file(os.path.join(folder, name)))
        return problems


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--manifest", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--binary", required=True)
    options = parser.parse_args(argv)
    layering = Layering(read_manifest(options.manifest), options.source, options.binary)
    problems = layering.check_tree()
    for problem in problems:
        print(problem)
    modules = sum(1 for n in layering.targets if layering.targets[n].is_library and layering.owner_of_target(n))
    print(f"layering: {modules} modules, {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
