#!/usr/bin/env python3
"""Checks the folders' includes against each other and against CMake.

A folder is a directory of app/, host/ or Src/ that holds code; the module's
own tests in Unittests/ are compiled into it and count as Src.
One folder includes another when one of its files has #include "X" and X is
a file of the other (looked up beside the file, then under host/, app/, Src/
and Unittests/, as the build's include directories do). The check fails when

  - folders include each other in a cycle (A includes B ... includes A);
  - a folder includes one that its CMake target does not name in
    target_link_libraries (the host library snugfit_host stands for every
    folder of host/, snugfit_core for every folder of Src/);
  - a folder includes a library's headers (FFmpeg, CLI11, nlohmann json,
    Rubber Band) without naming that library in target_link_libraries;
  - the platform (quorl, tessel, Vesk, Brio) or the sequence model (Spindle)
    includes anything of the media engine (host/media/, host/export/, FFmpeg);
  - anything outside app/cli/ includes CLI11;
  - a folder of app/ includes anything of Src/ but its interfaces (Src/api)
    and its toolkit (Src/toolkit), or a CMakeLists.txt of app/ links
    snugfit_core: the program reaches the module's stages only through the
    plug-in it loads.

  scripts/check-folders.py [--graph] [ROOT]

ROOT is the source tree (default: this script's parent). --graph prints
the folders and what each includes. Prints one line per fault; exits 1 when
there is any.
"""
import os
import re
import sys

CODE = re.compile(r"\.(h|hpp|cpp|cc)$")
QUOTED = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
ANGLED = re.compile(r"^\s*#\s*include\s+<([^>]+)>")
TOP = ("app", "host", "Src", "Unittests")
ROOTS = ("host", "app", "Src", "Unittests")
# The libraries whose headers a folder may include only when its target names them.
LIBRARIES = [
    (re.compile(r"^lib(av|sw)[a-z]*/"), "PkgConfig::FFMPEG"),
    (re.compile(r"^CLI/"), "CLI11::CLI11"),
    (re.compile(r"^nlohmann/"), "nlohmann_json::nlohmann_json"),
    (re.compile(r"^rubberband/"), "PkgConfig::RUBBERBAND"),
]
# What of the module the program may include, and the target it may not link.
MODULE_FOR_APP = ("Src/api", "Src/toolkit")
MODULE_CODE = "snugfit_core"
PLATFORM = ("host/quorl", "host/tessel", "host/Vesk", "host/Brio", "host/Spindle")
ENGINE = ("host/media", "host/export")


def folder_of(directory):
    return "Src" if directory.split("/")[0] == "Unittests" else directory


def folders_of(root):
    """Every folder that holds code, with its code files (paths from root)."""
    out = {}
    for top in TOP:
        for d, _, names in os.walk(os.path.join(root, top)):
            files = sorted(n for n in names if CODE.search(n))
            if files:
                rel = os.path.relpath(d, root)
                out.setdefault(folder_of(rel), []).extend(os.path.join(rel, n) for n in files)
    return out


def resolve(root, including, name):
    for base in [os.path.dirname(including)] + list(ROOTS):
        path = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(os.path.join(root, path)):
            return path
    return None


def scan(root, folders):
    """edges[a][b] = first (file, line, text) where folder a includes folder b;
    libs[a][target] likewise for library headers."""
    edges, libs = {}, {}
    for folder, files in folders.items():
        edges[folder], libs[folder] = {}, {}
        for f in files:
            with open(os.path.join(root, f), encoding="utf-8", errors="replace") as fh:
                for number, line in enumerate(fh, 1):
                    m = QUOTED.match(line)
                    if m:
                        path = resolve(root, f, m.group(1))
                        if path is None:
                            continue
                        other = folder_of(os.path.dirname(path))
                        if other != folder and other in folders:
                            edges[folder].setdefault(other, (f, number, m.group(1)))
                        continue
                    m = ANGLED.match(line)
                    if m:
                        for pattern, target in LIBRARIES:
                            if pattern.search(m.group(1)):
                                libs[folder].setdefault(target, (f, number, m.group(1)))
    return edges, libs


def cmake_calls(text, command):
    """The argument lists of every call of `command` in a CMake text."""
    text = re.sub(r"#[^\n]*", "", text)
    for m in re.finditer(r"\b" + command + r"\s*\(([^)]*)\)", text):
        yield m.group(1).split()


def declared(root, folders):
    """For each folder, the folders and libraries its target may use, or None
    when no CMakeLists.txt of its own defines a target."""
    defined = {}  # target -> folder
    texts = {}
    for folder in folders:
        path = os.path.join(root, folder, "CMakeLists.txt")
        if not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8") as fh:
            texts[folder] = fh.read()
        for command in ("add_library", "snugfit_host_part", "snugfit_module", "snugfit_stage"):
            for args in cmake_calls(texts[folder], command):
                defined.setdefault(args[0], folder)
    host = [f for f in folders if f.startswith("host/")]
    module = [f for f in folders if f == "Src" or f.startswith("Src/")]
    expand = {"snugfit_host": host, "snugfit_core": module}
    uses = {}
    for folder in folders:
        own = [t for t, f in defined.items() if f == folder]
        folder_text = texts.get(folder)
        if not own or folder_text is None:
            uses[folder] = None
            continue
        allowed = set()
        for args in cmake_calls(folder_text, "target_link_libraries"):
            if args[0] not in own:
                continue
            for t in args[1:]:
                if t in ("PUBLIC", "PRIVATE", "INTERFACE"):
                    continue
                allowed.add(t)
                allowed.update(expand.get(t, []))
                if t in defined:
                    allowed.add(defined[t])
        uses[folder] = allowed
    return uses


def cycles(edges):
    """The strongly connected components of more than one folder (Tarjan)."""
    index, low, stack, on, found = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in sorted(edges.get(v, {})):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for v in sorted(edges):
        if v not in index:
            visit(v)
    return found


def loop_in(component, edges):
    """One closed path through a component, from its first folder."""
    start = component[0]
    members = set(component)
    path, seen = [start], {start}
    # Depth-first walk inside the component back to the start.
    def walk(v):
        for w in sorted(edges[v]):
            if w not in members:
                continue
            if w == start:
                return True
            if w not in seen:
                seen.add(w)
                path.append(w)
                if walk(w):
                    return True
                path.pop()
        return False
    walk(start)
    return path + [start]


def main(argv):
    graph = "--graph" in argv
    args = [a for a in argv if a != "--graph"]
    root = args[0] if args else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    folders = folders_of(root)
    edges, libs = scan(root, folders)
    uses = declared(root, folders)
    faults = []

    for component in cycles(edges):
        loop = loop_in(component, edges)
        steps = ["%s:%d includes \"%s\"" % edges[a][b] for a, b in zip(loop, loop[1:])]
        faults.append("include cycle: %s (%s)" % (" -> ".join(loop), "; ".join(steps)))

    for folder in sorted(folders):
        allowed = uses[folder]
        for other, (f, number, text) in sorted(edges[folder].items()):
            if folder.startswith(PLATFORM) and other.startswith(ENGINE):
                faults.append("%s:%d includes \"%s\": %s is below the media engine" % (f, number, text, folder))
            elif allowed is not None and other not in allowed:
                faults.append("%s:%d includes \"%s\": the target of %s does not name %s in target_link_libraries"
                              % (f, number, text, folder, other))
        for target, (f, number, text) in sorted(libs[folder].items()):
            if target == "PkgConfig::FFMPEG" and folder.startswith(PLATFORM):
                faults.append("%s:%d includes <%s>: %s is below the media engine" % (f, number, text, folder))
            elif target == "CLI11::CLI11" and folder != "app/cli":
                faults.append("%s:%d includes <%s>: only app/cli parses the command line" % (f, number, text))
            elif allowed is not None and target not in allowed:
                faults.append("%s:%d includes <%s>: the target of %s does not name %s in target_link_libraries"
                              % (f, number, text, folder, target))

    for folder in sorted(folders):
        if not folder.startswith("app"):
            continue
        for other, (f, number, text) in sorted(edges[folder].items()):
            if (other == "Src" or other.startswith("Src/")) and other not in MODULE_FOR_APP:
                faults.append("%s:%d includes \"%s\": the program uses the module through Src/api and Src/toolkit only"
                              % (f, number, text))
    for d, _, names in os.walk(os.path.join(root, "app")):
        if "CMakeLists.txt" not in names:
            continue
        path = os.path.join(d, "CMakeLists.txt")
        with open(path, encoding="utf-8") as fh:
            text = fh.read()
        for args in cmake_calls(text, "target_link_libraries"):
            if MODULE_CODE in args[1:]:
                faults.append("%s: %s links %s: the program loads the module as a plug-in"
                              % (os.path.relpath(path, root), args[0], MODULE_CODE))

    if graph:
        for folder in sorted(folders):
            print("%s: %s" % (folder, " ".join(sorted(edges[folder])) or "-"))
    for fault in faults:
        print(fault)
    if not graph:
        print("%d folders, %d include each other, %d faults"
              % (len(folders), sum(len(e) for e in edges.values()), len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
