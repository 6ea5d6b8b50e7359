#!/usr/bin/env python3
"""Fails when a source file includes a header of a higher layer, or when a library's
CMake DEPS leave out a layer that its files include or name a layer that is not below it.

Layers, lowest first; folders on one line are peers and include none of each other:
  util / contract / parsing / platform / dns api / collectors / console / monitor / app

Parsing sits below the platform: its readers are pure functions of text, and the platform's
facilities read what the system gives them (neighbour and wireless listings) with them.

Usage: check_layers.py SRC_DIR     checks the tree
       check_layers.py --self-test checks that the checker catches each kind of fault
"""
import pathlib
import re
import sys
import tempfile

LAYERS = [
    ["util"],
    ["contract"],
    ["parsing"],
    ["platform"],
    ["dns", "api"],
    ["collectors"],
    ["console"],
    ["monitor"],
    ["app"],
]
RANK = {name: rank for rank, names in enumerate(LAYERS) for name in names}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/[^"]*"')
LIBRARY = re.compile(r"zc_library\s*\(\s*zc_(\w+)(.*?)\)", re.S)


def allowed(lower, upper):
    return RANK[lower] < RANK[upper]


def declared_deps(folder):
    """The zc_* libraries named in the folder's zc_library call, by layer name."""
    cmake = folder / "CMakeLists.txt"
    if not cmake.exists():
        return None
    text = re.sub(r"#[^\n]*", "", cmake.read_text())
    match = LIBRARY.search(text)
    if not match:
        return None
    return set(re.findall(r"\bzc_(\w+)", match.group(2)))


def check(src):
    src = pathlib.Path(src)
    faults = []
    for folder in sorted(p for p in src.iterdir() if p.is_dir()):
        layer = folder.name
        if layer not in RANK:
            faults.append(f"{folder}: folder {layer} has no place in the layer order")
            continue
        used = {}
        for path in sorted(folder.rglob("*")):
            if path.suffix not in (".h", ".cpp") or not path.is_file():
                continue
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                match = INCLUDE.match(line)
                if not match or match.group(1) == layer:
                    continue
                target = match.group(1)
                where = f"{path.relative_to(src.parent)}:{number}"
                if target not in RANK:
                    faults.append(f"{where}: includes {target}/, which is no layer")
                elif not allowed(target, layer):
                    faults.append(f"{where}: {layer} includes {target}/, which is not below it")
                else:
                    used.setdefault(target, where)
        deps = declared_deps(folder)
        if deps is None:
            faults.append(f"{folder}/CMakeLists.txt: no zc_library(zc_{layer} ...) call")
            continue
        for target, where in sorted(used.items()):
            if target not in deps:
                faults.append(f"{where}: includes {target}/ but zc_{layer} does not link zc_{target}")
        for dep in sorted(deps):
            if dep not in RANK:
                faults.append(f"{folder}/CMakeLists.txt: zc_{layer} links zc_{dep}, which is no layer")
            elif not allowed(dep, layer):
                faults.append(f"{folder}/CMakeLists.txt: zc_{layer} links zc_{dep}, which is not below it")
    return faults


def self_test():
    cases = [
        # (files, expected fault fragment or None for a clean tree)
        ({"contract/a.h": '#include "util/b.h"\n', "contract/CMakeLists.txt": "zc_library(zc_contract DEPS zc_util)\n",
          "util/b.h": "", "util/CMakeLists.txt": "zc_library(zc_util)\n"}, None),
        ({"util/a.h": '#include "contract/b.h"\n', "util/CMakeLists.txt": "zc_library(zc_util DEPS zc_contract)\n",
          "contract/b.h": "", "contract/CMakeLists.txt": "zc_library(zc_contract)\n"}, "util includes contract/"),
        ({"util/a.h": '#include "app/b.h"\n', "util/CMakeLists.txt": "zc_library(zc_util)\n",
          "app/b.h": "", "app/CMakeLists.txt": "zc_library(zc_app DEPS zc_util)\n"}, "util includes app/"),
        ({"api/a.cpp": '  #  include "dns/b.h"\n', "api/CMakeLists.txt": "zc_library(zc_api DEPS zc_dns)\n",
          "dns/b.h": "", "dns/CMakeLists.txt": "zc_library(zc_dns)\n"}, "api includes dns/"),
        ({"console/a.h": '#include "util/b.h"\n', "console/CMakeLists.txt": "zc_library(zc_console DEPS zc_contract)\n",
          "util/b.h": "", "util/CMakeLists.txt": "zc_library(zc_util)\n"}, "does not link zc_util"),
        ({"parsing/a.cpp": "", "parsing/CMakeLists.txt": "zc_library(zc_parsing DEPS zc_platform)\n",
          "platform/CMakeLists.txt": "zc_library(zc_platform)\n"}, "links zc_platform, which is not below it"),
        ({"gadgets/a.h": "", "gadgets/CMakeLists.txt": "zc_library(zc_gadgets)\n"}, "no place in the layer order"),
    ]
    failed = 0
    for number, (files, expected) in enumerate(cases, 1):
        with tempfile.TemporaryDirectory() as tmp:
            src = pathlib.Path(tmp) / "src"
            for name, text in files.items():
                (src / name).parent.mkdir(parents=True, exist_ok=True)
                (src / name).write_text(text)
            faults = check(src)
        ok = not faults if expected is None else any(expected in f for f in faults)
        if not ok:
            failed += 1
            print(f"self-test case {number}: expected {expected!r}, got {faults}")
    print(f"{len(cases) - failed} of {len(cases)} self-test cases passed")
    return 1 if failed else 0


def main(argv):
    if len(argv) == 2 and argv[1] == "--self-test":
        return self_test()
    if len(argv) != 2:
        print(__doc__)
        return 2
    faults = check(argv[1])
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} layering fault(s)")
        return 1
    print("layers in order")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
