#!/usr/bin/env python3
"""Checks the tree's layering and namespaces.

1. Layers: platform <- libtorva <- kestrup <- vornhttp; tools may use platform and libtorva. A file
   includes project headers only from its own module or a lower one (tests/ and bench/ may include
   anything).
2. Dependencies: a package's files include headers only of packages that its CMake targets reach
   through DEPS (transitively), so every package links what it includes.
3. Namespaces follow folders: libtorva/publisher/queue/memqueue -> torva::publisher::queue::memqueue,
   kestrup/input/file -> kestrup::input::file, vornhttp/http -> vornhttp::http, tools/collector ->
   tools::collector; libtorva/torva is the module's root namespace `torva`, and platform/ and its
   POSIX implementation are `platform`.

Usage: check_layers.py <source root>. Prints every violation and exits 1 when there is one.
"""
import os
import re
import sys

MODULES = {"platform": 0, "libtorva": 1, "kestrup": 2, "vornhttp": 3}
# What a module may include, besides itself.
ALLOWED = {
    "platform": {"platform"},
    "libtorva": {"platform", "libtorva"},
    "kestrup": {"platform", "libtorva", "kestrup"},
    "vornhttp": {"platform", "libtorva", "kestrup", "vornhttp"},
    "tools": {"platform", "libtorva", "tools"},
}
PRODUCT = set(ALLOWED)
# Top-level namespaces a folder may declare beyond its own: argument-dependent lookup hooks that
# must live in the namespace of the type they read.
NAMESPACE_EXCEPTIONS = {
    "libtorva/reader/multiline/matcher_unpack.h": {"torva::common::match"},
    "libtorva/reader/multiline/matcher_unpack.cc": {"torva::common::match"},
}
# Files whose wrong-way includes are known and being removed; empty once the tree is clean.
KNOWN_VIOLATIONS = set()
# Namespaces of this tree; others (forward declarations of a library's types) are not checked.
OWN_NAMESPACES = ("platform", "torva", "kestrup", "vornhttp", "tools")

INCLUDE_RE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
CALL_RE = re.compile(r"\b(skarvel_library|skarvel_test|skarvel_benchmark)\s*\(([^()]*(?:\([^()]*\)[^()]*)*)\)", re.S)
NS_OPEN_RE = re.compile(r"^namespace\s+([A-Za-z_][\w:]*)\s*\{")
NS_ANON_RE = re.compile(r"^namespace\s*\{")
NS_CLOSE_RE = re.compile(r"^\}\s*//\s*namespace")


def parse_targets(root):
    """target name -> (folder, deps, kind)"""
    targets = {}
    for top in list(PRODUCT) + ["tests", "bench"]:
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            if "CMakeLists.txt" not in files:
                continue
            folder = os.path.relpath(dirpath, root)
            text = open(os.path.join(dirpath, "CMakeLists.txt")).read()
            text = re.sub(r"#[^\n]*", "", text)
            for kind, body in CALL_RE.findall(text):
                words = body.split()
                if not words:
                    continue
                name, deps, mode = words[0], [], None
                for w in words[1:]:
                    if w in ("SOURCES", "DEPS", "LABELS", "TIMEOUT", "HEADER_ONLY"):
                        mode = w
                    elif mode == "DEPS":
                        deps.append(w)
                targets[name] = (folder, deps, kind)
    return targets


def closure(targets, name, seen=None):
    if seen is None:
        seen = set()
    for d in targets.get(name, (None, [], None))[1]:
        if d in targets and d not in seen:
            seen.add(d)
            closure(targets, d, seen)
    return seen


def expected_namespace(folder):
    parts = folder.split("/")
    module = parts[0]
    if module == "platform":
        return "platform" if len(parts) == 1 or parts[1] == "posix" else "platform::" + "::".join(parts[1:])
    if module == "libtorva":
        rest = parts[1:]
        if rest == ["torva"]:
            return "torva"
        return "::".join(["torva"] + rest)
    return "::".join(parts)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    targets = parse_targets(root)
    by_folder = {}
    for name, (folder, deps, kind) in targets.items():
        by_folder.setdefault(folder, []).append((name, kind))
    package_folders = set(by_folder)

    def package_of(header):
        folder = os.path.dirname(header)
        while folder and folder not in package_folders:
            folder = os.path.dirname(folder)
        return folder

    reach = {}
    for folder, names in by_folder.items():
        libs, alls = set(), set()
        for name, kind in names:
            c = closure(targets, name) | {name}
            folders = {targets[t][0] for t in c}
            alls |= folders
            if kind == "skarvel_library":
                libs |= folders
        reach[folder] = (libs or alls, alls)

    problems = []
    for top in list(PRODUCT) + ["tests", "bench"]:
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for f in files:
                if not f.endswith((".h", ".cc")):
                    continue
                path = os.path.join(dirpath, f)
                rel = os.path.relpath(path, root)
                module = rel.split("/")[0]
                text = open(path, errors="replace").read()
                own = package_of(rel)
                is_test = f.endswith(("_test.cc", "_bench.cc", "_main.cc")) or "testing" in f
                for inc in INCLUDE_RE.findall(text):
                    inc_module = inc.split("/")[0]
                    if inc_module not in PRODUCT and inc_module not in ("tests", "bench"):
                        continue  # generated or third-party
                    # Tests may run the project's tools as peers (the local collector).
                    if module in PRODUCT and inc_module not in ALLOWED[module] and not (
                            is_test and inc_module == "tools") and rel not in KNOWN_VIOLATIONS:
                        problems.append(f"{rel}: includes {inc} ({module} may not use {inc_module})")
                        continue
                    target = package_of(inc)
                    if not own or not target or target == own or rel in KNOWN_VIOLATIONS:
                        continue
                    libs, alls = reach.get(own, (set(), set()))
                    allowed = alls if is_test else libs
                    if target not in allowed:
                        problems.append(f"{rel}: includes {inc}, but no DEPS of {own} reach {target}")
                if module in PRODUCT and own:
                    check_namespaces(rel, own, text, problems)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} layering problems")
        return 1
    print("layering ok")
    return 0


def check_namespaces(rel, folder, text, problems):
    want = expected_namespace(folder)
    allowed = {want} | NAMESPACE_EXCEPTIONS.get(rel, set())
    depth = 0
    lines = text.split("\n")
    for n, line in enumerate(lines, 1):
        if NS_ANON_RE.match(line):
            depth += 1
            continue
        m = NS_OPEN_RE.match(line)
        if m:
            ns = m.group(1)
            if depth == 0 and ns.split("::")[0] in OWN_NAMESPACES and not forward_only(lines, n):
                if not any(ns == a or ns.startswith(a + "::") for a in allowed):
                    problems.append(f"{rel}:{n}: namespace {ns} (the folder's is {want})")
            depth += 1
            continue
        if NS_CLOSE_RE.match(line):
            depth = max(0, depth - 1)


FORWARD_RE = re.compile(r"^\s*(class|struct|enum class)\s+\w+(\s*:\s*\w+)?\s*;\s*(//.*)?$")


def forward_only(lines, opened_at):
    """Whether the namespace opened at line `opened_at` (1-based) only declares types ahead."""
    for line in lines[opened_at:]:
        if line.startswith("}"):
            return True
        if line.strip() and not FORWARD_RE.match(line):
            return False
    return False


if __name__ == "__main__":
    sys.exit(main())
