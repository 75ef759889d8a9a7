#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Fails on an include from a layer above the including file's own, and on a front end that
reaches below the workflow layer.

The layers of src/, lowest first: platform (its folders linux, windows and sim beside it), device,
the operations (partition, security and areas, which may include one another), library, app, and
the two front ends cli and ui (neither includes the other). The front ends present the workflows
of app/ and reach nothing below it but the library's display façade (library/Operations.h) and the
platform: they neither include the headers of device/, partition/, security/ and areas/ nor name
those namespaces. The simulated machine includes only the platform's own headers, never a
backend's: it is an independent model of the key and the system, so it shares no code with the
library it tests.

Usage: check-layers.py SRC_DIR
"""
import pathlib
import re
import sys

RANK = {"platform": 0, "device": 1, "partition": 2, "security": 2, "areas": 2, "library": 3,
        "app": 4, "cli": 5, "ui": 5}
PLATFORM_BESIDE = {"linux", "windows", "sim"}  # folders of platform/ that nothing else shares
INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z_]+)/([^"]+)"')
FRONT_ENDS = {"cli", "ui"}
BELOW_APP = {"device", "partition", "security", "areas"}
BELOW_APP_NAME = re.compile(r"\b(areas|device|security|partition)::")


def layer_of(path: pathlib.Path, src: pathlib.Path):
    parts = path.relative_to(src).parts
    folder = parts[0]
    inner = parts[1] if folder == "platform" and len(parts) > 2 else None
    return folder, inner


def refusal(folder, inner, included, rest):
    """Why this include crosses a layer upward, or None."""
    if included not in RANK:
        return None  # a generated header or one of a tool's own
    if included == "platform":
        inner_included = rest.split("/")[0] if "/" in rest else None
        if inner_included in PLATFORM_BESIDE and inner_included != inner and folder != "platform":
            return None  # a front end, app or a test picks the backend it runs on
        if inner_included in PLATFORM_BESIDE and inner_included != inner:
            return f"platform/{inner or ''} includes another backend, platform/{inner_included}"
        return None
    if folder == "platform":
        return f"the platform layer includes {included}/"
    if folder in FRONT_ENDS and included in BELOW_APP:
        return f"the front end {folder}/ includes {included}/, below the workflow layer"
    if RANK[included] > RANK[folder]:
        return f"{folder}/ includes {included}/, a layer above it"
    if RANK[included] == RANK[folder] and included != folder and RANK[folder] == 5:
        return f"the front end {folder}/ includes the other front end, {included}/"
    return None


def main():
    src = pathlib.Path(sys.argv[1]).resolve()
    found = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in {".h", ".cpp"} or not path.is_file():
            continue
        folder, inner = layer_of(path, src)
        if folder not in RANK:
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            if folder in FRONT_ENDS and BELOW_APP_NAME.search(line.split("//")[0]):
                found.append(f"{path.relative_to(src.parent)}:{number}: the front end {folder}/ "
                             f"names a namespace below the workflow layer: {line.strip()}")
            match = INCLUDE.match(line)
            if not match:
                continue
            why = refusal(folder, inner, match.group(1), match.group(2))
            if why:
                found.append(f"{path.relative_to(src.parent)}:{number}: {why}: {line.strip()}")
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} line(s) reach across a layer")
        return 1
    print("every include of src/ keeps to its layer or below")
    return 0


if __name__ == "__main__":
    sys.exit(main())
